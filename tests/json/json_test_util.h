// Helpers shared by the JSON library tests: a string sink and a recorder of
// the token stream.
#pragma once

#include <string>
#include <vector>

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

}  // namespace jt
