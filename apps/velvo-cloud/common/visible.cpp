#include "visible.h"

#include <stdio.h>

namespace cloud {
namespace {

// The code of the bidirectional formatting character text starts with
// (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069), else 0.
unsigned bidi_control(std::string_view t) {
  auto at = [&](size_t k) { return k < t.size() ? (unsigned char) t[k] : 0u; };
  if (at(0) == 0xd8 && at(1) == 0x9c) return 0x61c;
  if (at(0) != 0xe2) return 0;
  unsigned code = 0x2000 | ((at(1) & 0x3f) << 6) | (at(2) & 0x3f);
  bool cont = (at(1) & 0xc0) == 0x80 && (at(2) & 0xc0) == 0x80;
  if (cont && (code == 0x200e || code == 0x200f || (code >= 0x202a && code <= 0x202e) ||
               (code >= 0x2066 && code <= 0x2069))) {
    return code;
  }
  return 0;
}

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
    } else if (unsigned code = bidi_control(text.substr(i)); code != 0) {
      s += out(code);  // would reorder the rest of the operator's line
      i += code == 0x61c ? 1 : 2;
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
    if (code > 0x1ff) return hex("\\u%04x", code);  // a bidi control
    return code > 0xff ? hex("\\u%04x", code & 0xff) : hex("\\x%02x", code);
  });
}

std::string json_visible(std::string_view json) {
  return escaped(json, [](unsigned code) { return hex("\\u%04x", code > 0x1ff ? code : code & 0xff); });
}

}  // namespace cloud
