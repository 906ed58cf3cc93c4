// Typed getters on top of tarn_find, and the decoders behind them (JSON
// string escapes, hex pairs, Base64).
#include "common/escape.h"
#include "json/internal.h"

namespace {

// Value of a hex digit, or -1.
int tarn_unhex_nimble(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Byte of two hex digits at p, or -1.
int unhex(const char *p) {
  int hi = tarn_unhex_nimble(p[0]), lo = tarn_unhex_nimble(p[1]);
  return hi < 0 || lo < 0 ? -1 : hi << 4 | lo;
}

// Decodes len bytes of string text (no quotes) into to[0..n): the number of
// bytes stored before the NUL, or -1.
int tarn_unescape(const char *s, int len, char *to, int n) {
  int j = 0;
  for (int i = 0; i < len; i++) {
    if (j >= n - 1) return -1;  // the terminator must fit
    char c = s[i];
    if (c == '\\' && i + 1 < len) {
      if (s[i + 1] == 'u' && len - i >= 6) {
        // Only U+0000..U+00FF, each as one byte.
        int b = s[i + 2] == '0' && s[i + 3] == '0' ? unhex(s + i + 4) : -1;
        if (b < 0) return -1;
        c = static_cast<char>(b);
        i += 5;
      } else {
        c = velvo::detail::escape_raw(s[i + 1]);
        if (c == 0) return -1;
        i++;
      }
    }
    to[j++] = c;
  }
  if (j >= n) return -1;
  to[j] = '\0';
  return j;
}

// The text between the quotes of the string at path; false if not a string.
bool string_text(const char *s, int len, const char *path, const char **p, int *n) {
  if (tarn_find(s, len, path, p, n) != TARN_TOKEN_STRING) return false;
  ++*p;
  *n -= 2;
  return true;
}

int tarn_base64rev(int c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 64;
}

}  // namespace

extern "C" int tarn_get_number(const char *s, int len, const char *path, double *v) {
  const char *p = nullptr;
  int n = 0;
  if (tarn_find(s, len, path, &p, &n) != TARN_TOKEN_NUMBER) return 0;
  if (v != nullptr) *v = tarn_internal::mystrtod(p, n);
  return 1;
}

extern "C" int tarn_get_bool(const char *s, int len, const char *path, int *v) {
  int tok = tarn_find(s, len, path, nullptr, nullptr);
  if (tok != TARN_TOKEN_TRUE && tok != TARN_TOKEN_FALSE) return 0;
  if (v != nullptr) *v = tok == TARN_TOKEN_TRUE ? 1 : 0;
  return 1;
}

extern "C" int tarn_get_string(const char *s, int len, const char *path, char *to, int n) {
  const char *p = nullptr;
  int k = 0;
  if (!string_text(s, len, path, &p, &k)) return -1;
  return tarn_unescape(p, k, to, n);
}

extern "C" int tarn_get_hex(const char *s, int len, const char *path, char *to, int n) {
  const char *p = nullptr;
  int k = 0;
  if (!string_text(s, len, path, &p, &k)) return -1;
  int j = 0;
  for (int i = 0; i + 1 < k && j < n; i += 2) {
    int b = unhex(p + i);
    if (b < 0) break;
    to[j++] = static_cast<char>(b);
  }
  if (j < n) to[j] = '\0';
  return j;
}

extern "C" int tarn_get_base64(const char *s, int len, const char *path, char *to, int n) {
  const char *p = nullptr;
  int k = 0;
  if (!string_text(s, len, path, &p, &k)) return 0;
  return tarn_base64_dec(p, k, to, n);
}

extern "C" int tarn_base64_dec(const char *src, int n, char *dst, int dlen) {
  int len = 0;
  for (int i = 0; i + 4 <= n && len < dlen; i += 4) {
    int a = tarn_base64rev(src[i]), b = tarn_base64rev(src[i + 1]);
    int c = tarn_base64rev(src[i + 2]), d = tarn_base64rev(src[i + 3]);
    dst[len++] = static_cast<char>((a << 2 | b >> 4) & 0xff);
    if (src[i + 2] != '=' && len < dlen) {
      dst[len++] = static_cast<char>((b << 4 | c >> 2) & 0xff);
      if (src[i + 3] != '=' && len < dlen) dst[len++] = static_cast<char>((c << 6 | d) & 0xff);
    }
  }
  if (len < dlen) dst[len] = '\0';
  return len;
}
