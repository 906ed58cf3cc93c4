// Helpers shared by the JSON library tests: a string sink, a recorder of
// the token stream, a repeatable generator and the tokenizer's scanners.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../../src/json/internal.h"
#include "tarn.h"

namespace jt {

// Print callback that appends to a std::string and accepts everything.
inline int string_sink(const char *buf, int len, void *ud) {
  static_cast<std::string *>(ud)->append(buf, static_cast<size_t>(len));
  return len;
}

// Printer output and the count the printer returned.
struct Printed {
  std::string text;
  int count;
};

template <typename... Args>
Printed printf_json(const char *fmt, Args... args) {
  Printed p{"", 0};
  p.count = tarn_printf(string_sink, &p.text, fmt, args...);
  return p;
}

// One token as "code@offset+length".
struct Token {
  int tok, off, len;
  bool operator==(const Token &) const = default;
};

inline std::string describe(const std::vector<Token> &v) {
  std::string s;
  for (const Token &t : v)
    s += std::to_string(t.tok) + "@" + std::to_string(t.off) + "+" + std::to_string(t.len) + " ";
  return s;
}

inline int record_cb(int tok, const char *, int off, int len, void *ud) {
  static_cast<std::vector<Token> *>(ud)->push_back({tok, off, len});
  return 0;
}

// Runs the tokenizer over text; tokens go to *out when given.
inline int tokenize(const std::string &text, std::vector<Token> *out = nullptr) {
  return tarn(text.data(), static_cast<int>(text.size()), out != nullptr ? record_cb : nullptr, out);
}

// A small generator, so the mutated inputs are the same on every run.
struct Rng {
  uint64_t state;
  uint32_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<uint32_t>(state >> 16);
  }
  size_t below(size_t n) { return n == 0 ? 0 : next() % n; }
};

using tarn_internal::Scanner;

using tarn_internal::scanner_name;

// The vector scanners this machine can run.
inline std::vector<Scanner> vector_scanners() {
  std::vector<Scanner> v;
  for (Scanner s : {Scanner::kSse2, Scanner::kAvx2, Scanner::kAvx512, Scanner::kNeon})
    if (tarn_internal::scanner_available(s)) v.push_back(s);
  return v;
}

// The byte-wise scanner, then the vector ones.
inline std::vector<Scanner> all_scanners() {
  std::vector<Scanner> v{Scanner::kBytes};
  for (Scanner s : vector_scanners()) v.push_back(s);
  return v;
}

// Runs the library on one scanner while in scope.
class UseScanner {
 public:
  explicit UseScanner(Scanner s) : ok_(tarn_internal::use_scanner(s)) {}
  ~UseScanner() { tarn_internal::use_scanner(Scanner::kBest); }
  UseScanner(const UseScanner &) = delete;
  UseScanner &operator=(const UseScanner &) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

}  // namespace jt
