#include "visible.h"

#include <stdio.h>

namespace cloud {
namespace {

// Calls out(code) for each control character and keeps the rest.
template <class Out>
std::string escaped(std::string_view text, Out out) {
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    unsigned char ch = (unsigned char) text[i];
    if (ch < 0x20 || ch == 0x7f) {
      s += out(ch);
    } else if (ch == 0xc2 && i + 1 < text.size() && (unsigned char) text[i + 1] >= 0x80 &&
               (unsigned char) text[i + 1] <= 0x9f) {
      s += out(0x100 | (unsigned char) text[++i]);  // U+0080..U+009F
    } else {
      s += (char) ch;
    }
  }
  return s;
}

std::string hex(const char *fmt, unsigned code) {
  char buf[8];
  snprintf(buf, sizeof(buf), fmt, code);
  return buf;
}

}  // namespace

std::string visible(std::string_view text) {
  return escaped(text, [](unsigned code) -> std::string {
    if (code == '\n') return "\\n";
    if (code == '\r') return "\\r";
    if (code == '\t') return "\\t";
    return code > 0xff ? hex("\\u%04x", code & 0xff) : hex("\\x%02x", code);
  });
}

std::string json_visible(std::string_view json) {
  return escaped(json, [](unsigned code) { return hex("\\u%04x", code & 0xff); });
}

}  // namespace cloud
