// The vector scanners against the byte-wise one: the same result, tokens
// and offsets for every input. Crafted cases at every position relative to
// the 64-byte blocks, mutated documents, callbacks that stop or skip, and
// the benchmark documents. Inputs are exact-size heap copies, so that the
// sanitized build sees any read past the length.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "json_test_util.h"

namespace {

using jt::Scanner;
using jt::Token;

// An exact-size heap copy of a text.
struct Exact {
  explicit Exact(const std::string &text) : data(new char[text.size()]), size(static_cast<int>(text.size())) {
    std::memcpy(data.get(), text.data(), text.size());
  }
  std::unique_ptr<char[]> data;
  int size;
};

struct Recorder {
  std::vector<Token> tokens;
  int stop_after;     // stop after this many tokens; never when negative
  int skip_open = 0;  // with walk(): bit k set skips the k-th container opened
  int opened = 0;
};

int record(int tok, const char *, int off, int len, void *ud) {
  Recorder *r = static_cast<Recorder *>(ud);
  r->tokens.push_back({tok, off, len});
  if (static_cast<int>(r->tokens.size()) == r->stop_after) return 1;
  if ((tok == '{' || tok == '[') && r->opened++ < 31 && (r->skip_open >> (r->opened - 1) & 1) != 0)
    return tarn_internal::kSkip;
  return 0;
}

// What one run gives: the result with a recording callback, its tokens,
// and the result without a callback.
struct Outcome {
  int result;
  std::vector<Token> tokens;
  int validated;
  bool operator==(const Outcome &) const = default;
};

std::string show(const Outcome &r) {
  return std::to_string(r.result) + " (" + std::to_string(r.validated) + " alone): " + jt::describe(r.tokens);
}

Outcome run_on(Scanner s, const std::string &text, int stop_after = -1, int skip_open = 0) {
  jt::UseScanner use(s);
  EXPECT_TRUE(use.ok()) << jt::scanner_name(s);
  Exact e(text);
  Recorder r{{}, stop_after, skip_open};
  int result = skip_open != 0 ? tarn_internal::walk(e.data.get(), e.size, record, &r)
                              : tarn(e.data.get(), e.size, record, &r);
  return {result, r.tokens, tarn(e.data.get(), e.size, nullptr, nullptr)};
}

std::string printable(const std::string &text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// Every vector scanner agrees with the byte-wise one on text; false (with
// a failure recorded) when one does not.
bool same_on_all(const std::string &text, int stop_after = -1, int skip_open = 0) {
  Outcome want = run_on(Scanner::kBytes, text, stop_after, skip_open);
  bool same = true;
  for (Scanner s : jt::vector_scanners()) {
    Outcome got = run_on(s, text, stop_after, skip_open);
    if (got == want) continue;
    ADD_FAILURE() << jt::scanner_name(s) << " on \"" << printable(text) << "\" (stop " << stop_after << ", skip "
                  << skip_open << ")\n  got  " << show(got) << "\n  want " << show(want);
    same = false;
  }
  return same;
}

TEST(VectorScan, ThisMachineHasItsScanners) {
  EXPECT_TRUE(tarn_internal::scanner_available(Scanner::kBytes));
#if defined(VELVO_JSON_NO_VECTOR)
  EXPECT_TRUE(jt::vector_scanners().empty());
  EXPECT_EQ(tarn_internal::current_scanner(), Scanner::kBytes);
#elif defined(__x86_64__)
  EXPECT_TRUE(tarn_internal::scanner_available(Scanner::kSse2));
  bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("pclmul");
  EXPECT_EQ(tarn_internal::scanner_available(Scanner::kAvx2), avx2);
  const Scanner best = tarn_internal::scanner_available(Scanner::kAvx512) ? Scanner::kAvx512
                       : avx2                                             ? Scanner::kAvx2
                                                                          : Scanner::kSse2;
  EXPECT_EQ(tarn_internal::current_scanner(), best);
  EXPECT_FALSE(tarn_internal::use_scanner(Scanner::kNeon));
#elif defined(__aarch64__)
  EXPECT_TRUE(tarn_internal::scanner_available(Scanner::kNeon));
  EXPECT_EQ(tarn_internal::current_scanner(), Scanner::kNeon);
  EXPECT_FALSE(tarn_internal::use_scanner(Scanner::kAvx2));
#endif
  {
    jt::UseScanner use(Scanner::kBytes);
    EXPECT_EQ(tarn_internal::current_scanner(), Scanner::kBytes);
  }
  // Back to the default, which is a vector scanner wherever there is one.
  EXPECT_EQ(tarn_internal::current_scanner() != Scanner::kBytes, !jt::vector_scanners().empty());
}

// Pieces whose meaning depends on what came before: escapes, quotes, runs
// of digits and words, faults. Each is tried at every offset of a block
// and cut at every length.
std::vector<std::string> tricky_pieces() {
  std::vector<std::string> v = {
      "[\"abc\",\"a\\\"b\",\"a\\\\\",\"\\\\\\\"\"]",
      "{\"k\\\"ey\":\"v\\\\\",\"\\\\\":{\"\":[]}}",
      "[\"\\u00e9\\n\\t\\/\",\"\xc3\xa9\xe2\x82\xac\",\"\x01\x1f\x7f\"]",
      std::string("[\"a\0b\"]", 7),
      std::string("[\"a\\\0\"]", 7),
      std::string("[1,\0]", 5),
      std::string("{\"a\0\":1}", 8),
      "[\"abc",
      "[\"abc\\",
      "[\"abc\\\"",
      "[1a]",
      "[1\"x\"]",
      "[\"x\"1]",
      "[\"x\"y]",
      "[true false]",
      "[truex,nul,fals]",
      "[true,false,null]",
      "{\"a\"x:1}",
      "{\"a\":1\"b\":2}",
      "{\"a\" : 1 , \"b\" :\t[ ] ,}",
      "[-,1.,1e,1e+,.5,+1]",
      "[-e5,1e5e5,1.5.5,0-1]",
      "[-0.1234567890123456789012345678901234567890e-+12345678901234567890,7]",
      "[12345678901234567890123456789012345678901234567890123456789012345678901234567890]",
      "[1\\]",
      "[\\\"]",
      "\f[1]",
      "[1\f]",
      "[1\v,2]",
      "[\xc3\xa9]",
      "[{\"k\":[1,2,{\"x\":null}]},\"end\"]",
      "[ \t\r\n1 \n, \r2\t]",
      "{\"a\":[1,}]}",
      "{\"a\":]",
      "[1}",
      "{}}",
      "[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]",
      "[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]",
      "\"top\\\"level\" tail",
      "-12.5e3x",
      "nullx",
  };
  // A string holding k backslashes, then a quote that closes it or not.
  for (int k = 0; k < 10; k++) v.push_back("[\"" + std::string(static_cast<size_t>(k), '\\') + "\",\"x\"]");
  return v;
}

TEST(VectorScan, TrickyPiecesAtEveryOffset) {
#if defined(VELVO_JSON_NO_VECTOR)
  GTEST_SKIP() << "built without the vector scanners (VELVO_JSON_VECTOR=OFF)";
#endif
  ASSERT_FALSE(jt::vector_scanners().empty());
  for (const std::string &piece : tricky_pieces()) {
    for (int shift = 0; shift <= 70; shift++) {
      // Before the piece: blanks, or a string (so the piece starts right
      // after a quote that closes in a later block than it opened).
      const std::string pads[] = {std::string(static_cast<size_t>(shift), ' '),
                                  "[\"" + std::string(static_cast<size_t>(shift), 'x') + "\"," + piece + "]"};
      if (!same_on_all(pads[0] + piece) || !same_on_all(pads[1])) break;
      for (size_t cut = 0; cut < piece.size(); cut++)
        if (!same_on_all(pads[0] + piece.substr(0, cut))) break;
    }
  }
}

// Runs of backslashes of every length ending at every offset around a
// block boundary, with a quote or another byte after them.
TEST(VectorScan, BackslashRunsAcrossBlocks) {
  for (int before = 50; before <= 140; before++) {
    for (int run = 1; run <= 9; run++) {
      for (const char *after : {"\"", "\"]", "x\"]", "\\\"]"}) {
        std::string text = "[\"" + std::string(static_cast<size_t>(before), 'a') +
                           std::string(static_cast<size_t>(run), '\\') + after + ",1]";
        ASSERT_TRUE(same_on_all(text));
      }
    }
  }
}

// One random edit: a byte replaced, inserted or removed, a piece repeated,
// or the end cut off. New bytes come mostly from those that matter.
void mutate(std::string *text, jt::Rng *rng) {
  static const char kBytes[] = "\"\\{}[]:, \t\n\r0123456789-+.eEtrufalsn\f\x80\xff";
  char c = rng->below(8) == 0 ? static_cast<char>(rng->next()) : kBytes[rng->below(sizeof(kBytes) - 1)];
  size_t at = rng->below(text->size() + 1);
  switch (rng->below(6)) {
    case 0:
      if (at < text->size()) (*text)[at] = c;
      break;
    case 1:
    case 2:
      text->insert(at, 1, c);
      break;
    case 3:
      if (at < text->size()) text->erase(at, 1);
      break;
    case 4: {
      size_t n = 1 + rng->below(70);
      if (at + n <= text->size()) text->insert(at, text->substr(at, n));
      break;
    }
    default:
      text->resize(at);
      break;
  }
}

TEST(VectorScan, MutatedDocuments) {
  const std::string seeds[] = {
      "{\"id\":17,\"method\":\"Sys.GetInfo\",\"params\":{\"name\":\"dev\\\"ice\\\\\",\"list\":[1,-2.5e3,true,"
      "false,null,\"\",{},[]],\"deep\":[[[{\"a\":[\"\\u00e9\"]}]]]}}",
      "[\n  {\n    \"key\": \"value with \\\"quotes\\\" and \\\\ backslashes\",\n    \"n\": 0.000001234e+10\n"
      "  },\n  [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20]\n]\n",
      "\"" + std::string(150, 'x') + "\\\\\\\"" + std::string(40, 'y') + "\"",
  };
  jt::Rng rng{0x9e3779b97f4a7c15ULL};
  for (const std::string &seed : seeds) {
    for (int i = 0; i < 4000; i++) {
      std::string text = seed;
      for (size_t k = 1 + rng.below(4); k > 0; k--) mutate(&text, &rng);
      ASSERT_TRUE(same_on_all(text));
      ASSERT_TRUE(same_on_all(text, 1 + static_cast<int>(rng.below(40))));
      ASSERT_TRUE(same_on_all(text, -1, static_cast<int>(rng.next())));
    }
  }
}

// The tokens of a walk with skips: those of the whole walk, less the ones
// inside each skipped container (its brackets stay).
TEST(VectorScan, SkippedContainersAreCheckedButNotReported) {
  const std::string text = "{\"a\":[1,{\"b\":[2]},3],\"c\":{\"d\":{}},\"e\":[[4],[5]]}";
  const Outcome all = run_on(Scanner::kBytes, text);
  ASSERT_EQ(all.result, static_cast<int>(text.size()));
  for (int skip = 1; skip < 1 << 9; skip++) {
    std::vector<Token> want;
    int opened = 0, depth = 0, quiet_below = -1;
    for (const Token &t : all.tokens) {
      bool open = t.tok == '{' || t.tok == '[', close = t.tok == '}' || t.tok == ']';
      if (close) depth--;
      if (close && depth == quiet_below) quiet_below = -1;
      if (quiet_below < 0) want.push_back(t);
      // The callback counts the containers it sees opening.
      if (open && quiet_below < 0 && (skip >> opened++ & 1) != 0) quiet_below = depth;
      if (open) depth++;
    }
    for (Scanner s : jt::all_scanners()) {
      Outcome got = run_on(s, text, -1, skip);
      EXPECT_EQ(got.result, all.result) << jt::scanner_name(s) << " skip " << skip;
      EXPECT_EQ(jt::describe(got.tokens), jt::describe(want)) << jt::scanner_name(s) << " skip " << skip;
    }
  }
  // The public tokenizer never skips: kSkip stops it like any other value.
  Recorder r{{}, -1, 1};
  EXPECT_EQ(tarn(text.data(), static_cast<int>(text.size()), record, &r), 1);
}

// tarn_find skips what it does not enter, yet a fault there still fails
// the lookup, as a fault anywhere before the value does.
TEST(VectorScan, FindChecksWhatItSkips) {
  struct Case {
    std::string json, path;
    int tok;
  } cases[] = {
      {"{\"a\":[1,{\"x\":2}],\"b\":7}", "$.b", TARN_TOKEN_NUMBER},
      {"{\"a\":[1,}],\"b\":7}", "$.b", TARN_TOKEN_NONE},
      {"{\"a\":[1,{\"x\" 2}],\"b\":7}", "$.b", TARN_TOKEN_NONE},
      {std::string("{\"a\":[\"\0\"],\"b\":7}", 17), "$.b", TARN_TOKEN_NONE},
      {"{\"a\":" + std::string(20, '[') + std::string(20, ']') + ",\"b\":7}", "$.b", TARN_TOKEN_NONE},
      {"{\"a\":" + std::string(19, '[') + std::string(19, ']') + ",\"b\":7}", "$.b", TARN_TOKEN_NUMBER},
      {"[[1,[2,[3]]],[4,5]]", "$[1][1]", TARN_TOKEN_NUMBER},
      {"[[1,[2,[3}]],[4,5]]", "$[1][1]", TARN_TOKEN_NONE},
      {"[[1,[2,[3]]],[4,5]]", "$[0][1][1]", '['},
  };
  for (const Case &c : cases) {
    for (Scanner s : jt::all_scanners()) {
      jt::UseScanner use(s);
      Exact e(c.json);
      EXPECT_EQ(tarn_find(e.data.get(), e.size, c.path.c_str(), nullptr, nullptr), c.tok)
          << jt::scanner_name(s) << ": " << printable(c.json) << " " << c.path;
    }
  }
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The offsets tarn_next gives for the first items of the top level.
std::vector<int> first_items(const Exact &e) {
  std::vector<int> v;
  for (int off = 0; v.size() < 100;) {
    off = tarn_next(e.data.get(), e.size, off, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (off <= 0) break;
    v.push_back(off);
  }
  return v;
}

// Large real documents: every token, the deep lookups of the benchmark and
// the iteration over the top level agree on every scanner.
TEST(VectorScan, BenchmarkDocuments) {
  const struct {
    const char *file, *path, *want;
  } docs[] = {
      {"canada.json", "$.features[0].geometry.coordinates[479][5275][1]", "83.109421000000111"},
      {"citm_catalog.json", "$.performances[242].seatCategories[4].areas[5].areaId", "205706008"},
      {"twitter.json", "$.statuses[99].user.screen_name", "\"2no38mae\""},
  };
  for (const auto &d : docs) {
    const Exact e(read_file(std::string(VELVO_SOURCE_DIR) + "/bench/data/" + d.file));
    ASSERT_GT(e.size, 0) << d.file;
    EXPECT_TRUE(same_on_all(std::string(e.data.get(), static_cast<size_t>(e.size)))) << d.file;
    std::vector<int> items;
    for (Scanner s : jt::all_scanners()) {
      jt::UseScanner use(s);
      const char *p = nullptr;
      int n = 0;
      EXPECT_NE(tarn_find(e.data.get(), e.size, d.path, &p, &n), TARN_TOKEN_NONE) << jt::scanner_name(s) << d.file;
      EXPECT_EQ(std::string(p != nullptr ? p : "", static_cast<size_t>(n)), d.want) << jt::scanner_name(s);
      if (s == Scanner::kBytes) {
        items = first_items(e);
        EXPECT_GT(items.size(), 1u) << d.file;
      } else {
        EXPECT_EQ(first_items(e), items) << jt::scanner_name(s) << d.file;
      }
    }
  }
}

}  // namespace
