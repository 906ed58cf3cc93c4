// Throughput of the JSON tokenizer and of a deep path lookup over the
// benchmark corpus, side by side with the parsers users pick instead
// (cJSON, jsmn, RapidJSON's SAX reader, simdjson): MB/s, median of several
// runs, one row per file, operation and parser. Then printing one object
// of 1,000 members with tarn_printf against cJSON_PrintUnformatted.
// Another parser is added by writing its adapter functions and one row in
// kParsers.
//
// Usage: json_bench [data-dir] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <cjson/cJSON.h>
#define JSMN_STATIC
// Parent links make closing a container O(1) instead of a backward scan
// over all tokens, which is quadratic on long arrays (canada.json).
#define JSMN_PARENT_LINKS
#include <jsmn.h>
// SSE2 is part of every x86-64 processor; RapidJSON uses it to skip blanks.
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/reader.h>
#include <simdjson.h>

#include "../src/json/internal.h"
#include "tarn.h"

namespace {

// One step of a path: a key, or an index when key is null.
struct Step {
  const char *key;
  int index;
};

struct Document {
  const char *file;
  const char *path;           // the path in tarn_find syntax
  std::vector<Step> steps;    // the same path for parsers with other syntax
  const char *want;           // text of the value found there
};

const Document kDocuments[] = {
    {"canada.json", "$.features[0].geometry.coordinates[479][5275][1]",
     {{"features", 0}, {nullptr, 0}, {"geometry", 0}, {"coordinates", 0}, {nullptr, 479}, {nullptr, 5275}, {nullptr, 1}},
     "83.109421000000111"},
    {"citm_catalog.json", "$.performances[242].seatCategories[4].areas[5].areaId",
     {{"performances", 0}, {nullptr, 242}, {"seatCategories", 0}, {nullptr, 4}, {"areas", 0}, {nullptr, 5}, {"areaId", 0}},
     "205706008"},
    {"twitter.json", "$.statuses[99].user.screen_name",
     {{"statuses", 0}, {nullptr, 99}, {"user", 0}, {"screen_name", 0}},
     "\"2no38mae\""},
};

// Whether a value found by a parser that converts values is the wanted
// one: strings are compared without their quotes, numbers by value.
bool wanted_string(std::string_view got, const Document &d) {
  std::string_view w = d.want;
  return w.size() >= 2 && w.front() == '"' && got == w.substr(1, w.size() - 2);
}
bool wanted_number(double got, const Document &d) { return d.want[0] != '"' && got == std::strtod(d.want, nullptr); }

// A parser under test. parse validates the whole text (false on error);
// lookup tells whether the value at the document's path is the wanted one.
// The text is followed by at least kPadding zero bytes. release, when set,
// drops what the last call built; it runs outside the timed part.
struct Parser {
  const char *name;
  bool (*parse)(const char *s, size_t n);
  bool (*lookup)(const char *s, size_t n, const Document &d);
  void (*release)();
};

constexpr size_t kPadding = 64;
static_assert(kPadding >= simdjson::SIMDJSON_PADDING, "simdjson reads past the end of the text");

bool tarn_parse(const char *s, size_t n) { return tarn(s, static_cast<int>(n), nullptr, nullptr) > 0; }

bool tarn_lookup(const char *s, size_t n, const Document &d) {
  const char *p = nullptr;
  int len = 0;
  if (tarn_find(s, static_cast<int>(n), d.path, &p, &len) == TARN_TOKEN_NONE) return false;
  return std::string_view(p, static_cast<size_t>(len)) == d.want;
}

// cJSON builds a tree; it is freed outside the timed part.
cJSON *g_cjson_root = nullptr;

void cjson_release() {
  cJSON_Delete(g_cjson_root);
  g_cjson_root = nullptr;
}

bool cjson_parse(const char *s, size_t n) {
  g_cjson_root = cJSON_ParseWithLength(s, n);
  return g_cjson_root != nullptr;
}

bool cjson_lookup(const char *s, size_t n, const Document &d) {
  if (!cjson_parse(s, n)) return false;
  const cJSON *v = g_cjson_root;
  for (const Step &st : d.steps) {
    if (v == nullptr) return false;
    v = st.key != nullptr ? cJSON_GetObjectItemCaseSensitive(v, st.key) : cJSON_GetArrayItem(v, st.index);
  }
  if (v == nullptr) return false;
  if (cJSON_IsNumber(v)) return wanted_number(v->valuedouble, d);
  const char *str = cJSON_GetStringValue(v);
  return str != nullptr && wanted_string(str, d);
}

// jsmn fills a caller's token array, sized once for the largest file.
std::vector<jsmntok_t> g_jsmn_tokens(1 << 20);

int jsmn_tokenize(const char *s, size_t n) {
  jsmn_parser p;
  jsmn_init(&p);
  return jsmn_parse(&p, s, n, g_jsmn_tokens.data(), static_cast<unsigned>(g_jsmn_tokens.size()));
}

bool jsmn_parse_all(const char *s, size_t n) { return jsmn_tokenize(s, n) > 0; }

// The token after the whole subtree of token i.
int jsmn_skip(const jsmntok_t *t, int ntok, int i) {
  int end = t[i].end;
  for (i++; i < ntok && t[i].start < end; i++) {
  }
  return i;
}

bool jsmn_lookup(const char *s, size_t n, const Document &d) {
  int ntok = jsmn_tokenize(s, n);
  if (ntok <= 0) return false;
  const jsmntok_t *t = g_jsmn_tokens.data();
  int cur = 0;
  for (const Step &st : d.steps) {
    int j = cur + 1, found = -1;
    if (st.key != nullptr && t[cur].type == JSMN_OBJECT) {
      size_t klen = std::strlen(st.key);
      for (int k = 0; k < t[cur].size && j < ntok; k++) {
        const jsmntok_t &key = t[j];
        if (static_cast<size_t>(key.end - key.start) == klen && std::memcmp(s + key.start, st.key, klen) == 0) {
          found = j + 1;
          break;
        }
        j = jsmn_skip(t, ntok, j + 1);
      }
    } else if (st.key == nullptr && t[cur].type == JSMN_ARRAY && st.index < t[cur].size) {
      for (int k = 0; k < st.index; k++) j = jsmn_skip(t, ntok, j);
      found = j;
    }
    if (found < 0 || found >= ntok) return false;
    cur = found;
  }
  std::string_view text(s + t[cur].start, static_cast<size_t>(t[cur].end - t[cur].start));
  return t[cur].type == JSMN_STRING ? wanted_string(text, d) : text == d.want;
}

// RapidJSON's SAX reader: validation with a handler that accepts all, and
// a lookup handler that follows the path and stops the reader at the value.
struct Accept : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Accept> {};

class PathHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, PathHandler> {
 public:
  explicit PathHandler(const Document &d) : d_(d) {}

  bool Null() { return Scalar(); }
  bool Bool(bool) { return Scalar(); }
  bool Int(int v) { return Number(v); }
  bool Uint(unsigned v) { return Number(v); }
  bool Int64(int64_t v) { return Number(static_cast<double>(v)); }
  bool Uint64(uint64_t v) { return Number(static_cast<double>(v)); }
  bool Double(double v) { return Number(v); }
  bool String(const char *s, rapidjson::SizeType len, bool) {
    if (AtTarget()) return Found(wanted_string(std::string_view(s, len), d_));
    return Scalar();
  }
  bool Key(const char *s, rapidjson::SizeType len, bool) {
    if (depth_ == matched_ && depth_ <= d_.steps.size()) {
      const char *k = d_.steps[depth_ - 1].key;
      key_hit_ = k != nullptr && std::string_view(s, len) == k;
    }
    return true;
  }
  bool StartObject() { return Open(); }
  bool StartArray() { return Open(); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  bool found() const { return found_; }

 private:
  // Whether the value starting now is where the path points at the
  // current depth; index_ counts the elements of the innermost matched array.
  bool OnPath() const {
    if (depth_ == 0) return true;
    if (depth_ != matched_ || depth_ > d_.steps.size()) return false;
    const Step &st = d_.steps[depth_ - 1];
    return st.key != nullptr ? key_hit_ : index_ == st.index;
  }
  bool AtTarget() const { return depth_ == d_.steps.size() && OnPath(); }
  bool Number(double v) {
    if (AtTarget()) return Found(wanted_number(v, d_));
    return Scalar();
  }
  bool Found(bool ok) {
    found_ = ok;
    return false;  // stops the reader
  }
  void Next() {
    if (depth_ == matched_) {
      index_++;
      key_hit_ = false;
    }
  }
  bool Scalar() {
    Next();
    return true;
  }
  bool Open() {
    if (AtTarget()) return Found(false);  // a container is not the wanted text
    if (OnPath()) {
      matched_ = depth_ + 1;
      index_ = 0;
      key_hit_ = false;
    }
    depth_++;
    return true;
  }
  bool Close() {
    // Leaving a container of the path means the value is not there.
    if (depth_ == matched_) return Found(false);
    depth_--;
    Next();
    return true;
  }

  const Document &d_;
  size_t depth_ = 0, matched_ = 0;
  int index_ = 0;
  bool key_hit_ = false, found_ = false;
};

bool rapidjson_parse(const char *s, size_t n) {
  rapidjson::Reader reader;
  rapidjson::StringStream ss(s);  // the text is NUL-terminated by its padding
  Accept h;
  return !reader.Parse(ss, h).IsError() && ss.Tell() <= n;
}

bool rapidjson_lookup(const char *s, size_t n, const Document &d) {
  rapidjson::Reader reader;
  rapidjson::StringStream ss(s);
  PathHandler h(d);
  reader.Parse(ss, h);
  return h.found() && ss.Tell() <= n;
}

// simdjson: the DOM parser validates everything; the lookup uses its
// on-demand front end with a JSON pointer. Parsers are kept between calls,
// as simdjson recommends.
simdjson::dom::parser g_simd_dom;
simdjson::ondemand::parser g_simd_od;

bool simdjson_parse(const char *s, size_t n) {
  simdjson::dom::element root;
  return g_simd_dom.parse(s, n, false).get(root) == simdjson::SUCCESS;
}

std::string json_pointer(const Document &d) {
  std::string p;
  for (const Step &st : d.steps) {
    p.push_back('/');
    p.append(st.key != nullptr ? std::string(st.key) : std::to_string(st.index));
  }
  return p;
}

bool simdjson_lookup(const char *s, size_t n, const Document &d) {
  static thread_local std::string pointer;
  static thread_local const Document *pointer_of = nullptr;
  if (pointer_of != &d) pointer = json_pointer(d), pointer_of = &d;
  simdjson::ondemand::document doc;
  if (g_simd_od.iterate(simdjson::padded_string_view(s, n, n + kPadding)).get(doc) != simdjson::SUCCESS) return false;
  simdjson::ondemand::value v;
  if (doc.at_pointer(pointer).get(v) != simdjson::SUCCESS) return false;
  if (d.want[0] == '"') {
    std::string_view str;
    return v.get_string().get(str) == simdjson::SUCCESS && wanted_string(str, d);
  }
  double num;
  return v.get_double().get(num) == simdjson::SUCCESS && wanted_number(num, d);
}

const Parser kParsers[] = {
    {"tarn", tarn_parse, tarn_lookup, nullptr},
    {"cJSON", cjson_parse, cjson_lookup, cjson_release},
    {"jsmn", jsmn_parse_all, jsmn_lookup, nullptr},
    {"RapidJSON", rapidjson_parse, rapidjson_lookup, nullptr},
    {"simdjson", simdjson_parse, simdjson_lookup, nullptr},
};

// The rates of one operation over all runs; the median is reported.
struct Series {
  std::vector<double> rates;
  bool ok = true;
  double median() const {
    std::vector<double> v = rates;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
};

// One timed call of op over n bytes, its MB/s added to s (or s marked
// failed); after runs untimed behind each call. The callers alternate the
// operations run by run, so that a busy moment of the machine falls on all
// of them alike; an untimed call first warms caches and branch predictors
// for the operation, as back-to-back runs would.
template <typename Op, typename After>
void time_once(size_t n, Op op, After after, Series *s) {
  op();
  after();
  auto t0 = std::chrono::steady_clock::now();
  bool ok = op();
  auto t1 = std::chrono::steady_clock::now();
  after();
  if (!ok) {
    s->ok = false;
    return;
  }
  double secs = std::chrono::duration<double>(t1 - t0).count();
  s->rates.push_back(static_cast<double>(n) / 1e6 / std::max(secs, 1e-9));
}

void row(const char *file, double mb, const char *parser, const char *op, bool ok, double rate) {
  if (ok) {
    std::printf("%-18s %8.2f  %-10s %-10s %10.1f\n", file, mb, parser, op, rate);
  } else {
    std::printf("%-18s %8.2f  %-10s %-10s %10s\n", file, mb, parser, op, "FAILED");
  }
}

// The printed object: members "member0".."member999", even ones with a
// number, odd ones with a short string.
constexpr int kMembers = 1000;
constexpr int kPrintsPerRun = 200;

struct PrintCase {
  std::vector<std::string> keys, texts;
  PrintCase() {
    for (int i = 0; i < kMembers; i++) {
      keys.push_back("member" + std::to_string(i));
      texts.push_back("text of member " + std::to_string(i));
    }
  }
  static int number(int i) { return i * 7919; }
};

int tarn_print_object(const PrintCase &pc, tarn_fixedbuf *fb) {
  fb->len = 0;
  int n = tarn_printf(tarn_print_fixed_buf, fb, "{");
  for (int i = 0; i < kMembers; i++) {
    const char *sep = i == 0 ? "" : ",";
    if (i % 2 == 0) {
      n += tarn_printf(tarn_print_fixed_buf, fb, "%s%Q:%d", sep, pc.keys[i].c_str(), PrintCase::number(i));
    } else {
      n += tarn_printf(tarn_print_fixed_buf, fb, "%s%Q:%Q", sep, pc.keys[i].c_str(), pc.texts[i].c_str());
    }
  }
  return n + tarn_printf(tarn_print_fixed_buf, fb, "}");
}

cJSON *cjson_build_object(const PrintCase &pc) {
  cJSON *o = cJSON_CreateObject();
  for (int i = 0; i < kMembers; i++) {
    if (i % 2 == 0) {
      cJSON_AddNumberToObject(o, pc.keys[i].c_str(), PrintCase::number(i));
    } else {
      cJSON_AddStringToObject(o, pc.keys[i].c_str(), pc.texts[i].c_str());
    }
  }
  return o;
}

// Both printers must produce the same text; the rate is output MB/s.
int print_bench(int runs) {
  PrintCase pc;
  std::vector<char> mem(1 << 16);
  tarn_fixedbuf fb = {mem.data(), static_cast<int>(mem.size()), 0};
  tarn_print_object(pc, &fb);
  std::string tarn_text(fb.ptr, static_cast<size_t>(fb.len));
  cJSON *obj = cjson_build_object(pc);
  char *ctext = cJSON_PrintUnformatted(obj);
  bool same = ctext != nullptr && tarn_text == ctext;
  cJSON_free(ctext);
  if (!same) std::fprintf(stderr, "printers disagree on the object text\n");
  const size_t bytes = tarn_text.size() * kPrintsPerRun;
  const double mb = static_cast<double>(tarn_text.size()) / 1e6;
  std::vector<char *> outs(kPrintsPerRun);
  Series ours, theirs;
  for (int r = 0; r < runs; r++) {
    time_once(
        bytes,
        [&] {
          for (int k = 0; k < kPrintsPerRun; k++) tarn_print_object(pc, &fb);
          return fb.len == static_cast<int>(tarn_text.size());
        },
        [] {}, &ours);
    time_once(
        bytes,
        [&] {
          for (char *&o : outs) o = cJSON_PrintUnformatted(obj);
          return outs.back() != nullptr;
        },
        [&] {
          for (char *&o : outs) cJSON_free(o), o = nullptr;
        },
        &theirs);
  }
  row("object-1000", mb, "tarn", "print", ours.ok && same, ours.median());
  row("object-1000", mb, "cJSON", "print", theirs.ok && same, theirs.median());
  cJSON_Delete(obj);
  return same ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  std::string dir = argc > 1 ? argv[1] : VELVO_BENCH_DATA_DIR;
  int runs = argc > 2 ? std::atoi(argv[2]) : 21;
  if (runs < 1) runs = 1;
  int failures = 0;

  std::printf("%-18s %8s  %-10s %-10s %10s\n", "file", "MB", "parser", "operation", "MB/s");
  for (const Document &d : kDocuments) {
    std::ifstream in(dir + "/" + d.file, std::ios::binary);
    std::vector<char> text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) {
      std::fprintf(stderr, "cannot read %s/%s\n", dir.c_str(), d.file);
      return 2;
    }
    const size_t n = text.size();
    text.resize(n + kPadding, '\0');
    const char *s = text.data();
    const double mb = static_cast<double>(n) / 1e6;
    constexpr size_t kCount = sizeof(kParsers) / sizeof(kParsers[0]);
    Series parse[kCount], lookup[kCount];
    for (int r = 0; r < runs; r++) {
      for (size_t i = 0; i < kCount; i++) {
        const Parser &p = kParsers[i];
        auto after = [&p] {
          if (p.release != nullptr) p.release();
        };
        time_once(n, [&] { return p.parse(s, n); }, after, &parse[i]);
        time_once(n, [&] { return p.lookup(s, n, d); }, after, &lookup[i]);
      }
    }
    for (size_t i = 0; i < kCount; i++) {
      const Parser &p = kParsers[i];
      row(d.file, mb, p.name, "tokenize", parse[i].ok, parse[i].median());
      row(d.file, mb, p.name, "lookup", lookup[i].ok, lookup[i].median());
      if (!lookup[i].ok) std::fprintf(stderr, "%s: %s lookup of %s failed\n", d.file, p.name, d.path);
      failures += !parse[i].ok + !lookup[i].ok;
    }
  }
  failures += print_bench(runs);
  std::printf("median of %d runs each; tarn ran on its %s scanner\n", runs,
              tarn_internal::scanner_name(tarn_internal::current_scanner()));
  return failures == 0 ? 0 : 1;
}
