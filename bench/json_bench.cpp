// Throughput of the JSON tokenizer and of a deep path lookup over the
// benchmark corpus: MB/s, median of several runs, one row per file,
// operation and parser. Another parser is added by writing its two
// adapter functions and one row in kParsers.
//
// Usage: json_bench [data-dir] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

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

// A parser under test. parse validates the whole text (false on error);
// lookup returns the text of the value at the document's path, empty when
// not found.
struct Parser {
  const char *name;
  bool (*parse)(const char *s, size_t n);
  std::string_view (*lookup)(const char *s, size_t n, const Document &d);
};

bool tarn_parse(const char *s, size_t n) { return tarn(s, static_cast<int>(n), nullptr, nullptr) > 0; }

std::string_view tarn_lookup(const char *s, size_t n, const Document &d) {
  const char *p = nullptr;
  int len = 0;
  if (tarn_find(s, static_cast<int>(n), d.path, &p, &len) == TARN_TOKEN_NONE) return {};
  return {p, static_cast<size_t>(len)};
}

const Parser kParsers[] = {
    {"tarn", tarn_parse, tarn_lookup},
};

// Median MB/s of `runs` timed calls of op over n bytes; false if op failed.
template <typename Op>
bool measure(size_t n, int runs, Op op, double *mbps) {
  std::vector<double> rates;
  for (int r = 0; r < runs; r++) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = op();
    auto t1 = std::chrono::steady_clock::now();
    if (!ok) return false;
    double secs = std::chrono::duration<double>(t1 - t0).count();
    rates.push_back(static_cast<double>(n) / 1e6 / std::max(secs, 1e-9));
  }
  std::sort(rates.begin(), rates.end());
  *mbps = rates[rates.size() / 2];
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  std::string dir = argc > 1 ? argv[1] : VELVO_BENCH_DATA_DIR;
  int runs = argc > 2 ? std::atoi(argv[2]) : 21;
  if (runs < 1) runs = 1;
  int failures = 0;

  std::printf("%-18s %8s  %-8s %-10s %10s\n", "file", "MB", "parser", "operation", "MB/s");
  for (const Document &d : kDocuments) {
    std::ifstream in(dir + "/" + d.file, std::ios::binary);
    std::vector<char> text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) {
      std::fprintf(stderr, "cannot read %s/%s\n", dir.c_str(), d.file);
      return 2;
    }
    const char *s = text.data();
    const size_t n = text.size();
    for (const Parser &p : kParsers) {
      double parse_rate = 0, lookup_rate = 0;
      bool parsed = measure(n, runs, [&] { return p.parse(s, n); }, &parse_rate);
      bool found = measure(n, runs, [&] { return p.lookup(s, n, d) == d.want; }, &lookup_rate);
      const double mb = static_cast<double>(n) / 1e6;
      if (parsed) {
        std::printf("%-18s %8.2f  %-8s %-10s %10.1f\n", d.file, mb, p.name, "tokenize", parse_rate);
      } else {
        std::printf("%-18s %8.2f  %-8s %-10s %10s\n", d.file, mb, p.name, "tokenize", "FAILED");
        failures++;
      }
      if (found) {
        std::printf("%-18s %8.2f  %-8s %-10s %10.1f\n", d.file, mb, p.name, "lookup", lookup_rate);
      } else {
        std::printf("%-18s %8.2f  %-8s %-10s %10s  (%s)\n", d.file, mb, p.name, "lookup", "FAILED", d.path);
        failures++;
      }
    }
  }
  std::printf("median of %d runs each\n", runs);
  return failures == 0 ? 0 : 1;
}
