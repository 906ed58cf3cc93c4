// Text a peer sent, made safe to print: a log line or a terminal must not
// be moved, recoloured or cut into false lines by it, and JSON built from
// it must stay valid UTF-8.
#include <stdint.h>

#include "cx.h"

namespace {

// Bytes of the well-formed UTF-8 sequence at s (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), 0 if there is none.
size_t utf8_len(const unsigned char *s, size_t len) {
  unsigned char b = s[0];
  if (b < 0x80) return 1;
  size_t n = b >= 0xc2 && b <= 0xdf ? 2 : b >= 0xe0 && b <= 0xef ? 3 : b >= 0xf0 && b <= 0xf4 ? 4 : 0;
  if (n == 0 || n > len) return 0;
  // The second byte's range depends on the first.
  unsigned char lo = b == 0xe0 ? 0xa0 : b == 0xf0 ? 0x90 : 0x80;
  unsigned char hi = b == 0xed ? 0x9f : b == 0xf4 ? 0x8f : 0xbf;
  if (s[1] < lo || s[1] > hi) return 0;
  for (size_t i = 2; i < n; i++) {
    if (s[i] < 0x80 || s[i] > 0xbf) return 0;
  }
  return n;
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

// Control characters (C0, DEL, C1) and bytes outside well-formed UTF-8
// become escapes; everything else passes.
size_t visible(cx_pc_t out, void *param, va_list *ap, bool json) {
  int len = va_arg(*ap, int);
  const unsigned char *s = va_arg(*ap, const unsigned char *);
  size_t n = 0;
  for (size_t i = 0; s != nullptr && len > 0 && i < (size_t) len;) {
    unsigned char b = s[i];
    size_t k = utf8_len(s + i, (size_t) len - i);
    if (k == 1 && b >= 0x20 && b != 0x7f) {
      out((char) b, param);
      n++;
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
