// Text a peer sent, made safe to print: a log line or a terminal must not
// be moved, recoloured or cut into false lines by it, and JSON built from
// it must stay valid UTF-8.
#include <stdint.h>

#include "common/utf8.h"
#include "cx.h"

namespace {

// The bidirectional formatting character a sequence of k bytes at s
// encodes (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069),
// else 0: shown as it is, it would reverse the rest of the reader's line.
unsigned bidi_control(const unsigned char *s, size_t k) {
  if (k == 2) return s[0] == 0xd8 && s[1] == 0x9c ? 0x61c : 0;
  if (k != 3 || s[0] != 0xe2) return 0;
  unsigned code = 0x2000 | (unsigned) (s[1] & 0x3f) << 6 | (s[2] & 0x3f);
  bool bidi = code == 0x200e || code == 0x200f || (code >= 0x202a && code <= 0x202e) ||
              (code >= 0x2066 && code <= 0x2069);
  return bidi ? code : 0;
}

size_t put(cx_pc_t out, void *param, const char *text) {
  size_t n = 0;
  for (; text[n] != '\0'; n++) out(text[n], param);
  return n;
}

size_t hex_escape(cx_pc_t out, void *param, const char *prefix, unsigned v) {
  static const char digits[] = "0123456789abcdef";
  size_t n = put(out, param, prefix);
  out(digits[(v >> 4) & 15], param);
  out(digits[v & 15], param);
  return n + 2;
}

// Control characters (C0, DEL, C1), the bidirectional formatting
// characters and bytes outside well-formed UTF-8 become escapes; everything
// else passes.
size_t visible(cx_pc_t out, void *param, va_list *ap, bool json) {
  int len = va_arg(*ap, int);
  const unsigned char *s = va_arg(*ap, const unsigned char *);
  size_t n = 0;
  for (size_t i = 0; s != nullptr && len > 0 && i < (size_t) len;) {
    unsigned char b = s[i];
    size_t k = velvo::detail::utf8_sequence(s + i, (size_t) len - i);
    unsigned bidi = bidi_control(s + i, k);
    if (k == 1 && b >= 0x20 && b != 0x7f) {
      out((char) b, param);
      n++;
    } else if (bidi != 0) {
      n += hex_escape(out, param, "\\u", bidi >> 8);  // \u202e: valid JSON as well
      n += hex_escape(out, param, "", bidi & 0xff);
    } else if (k > 1 && !(b == 0xc2 && s[i + 1] < 0xa0)) {
      for (size_t j = 0; j < k; j++) out((char) s[i + j], param);
      n += k;
    } else if (k == 2) {  // C1, U+0080 to U+009F
      n += hex_escape(out, param, "\\u00", s[i + 1]);
    } else if (json) {
      n += hex_escape(out, param, "\\u00", b);
    } else if (b == '\n' || b == '\r' || b == '\t') {
      n += put(out, param, b == '\n' ? "\\n" : b == '\r' ? "\\r" : "\\t");
    } else {
      n += hex_escape(out, param, "\\x", b);
    }
    i += k == 0 ? 1 : k;
  }
  return n;
}

}  // namespace

extern "C" size_t cx_print_visible(cx_pc_t out, void *param, va_list *ap) {
  return visible(out, param, ap, false);
}

extern "C" size_t cx_print_visible_json(cx_pc_t out, void *param, va_list *ap) {
  return visible(out, param, ap, true);
}
