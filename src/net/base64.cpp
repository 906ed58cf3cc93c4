// Base64 (standard alphabet, '=' padding): an incremental encoder that
// works one byte at a time in the caller's buffer, and a strict decoder.
#include "cx.h"

namespace {

// 6-bit value to its character.
int cx_b64idx(int c) {
  if (c < 26) return c + 'A';
  if (c < 52) return c - 26 + 'a';
  if (c < 62) return c - 52 + '0';
  return c == 62 ? '+' : '/';
}

// Character to its 6-bit value; '=' is 64, anything else -1.
int cx_b64rev(int c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return 64;
  return -1;
}

// The pending raw bits stored at to[n] by the previous step.
unsigned pending(const char *to, int n) { return (unsigned char) to[n]; }

}  // namespace

extern "C" int cx_base64_update(unsigned char ch, char *to, int n) {
  switch ((n & 3) % 3) {
    case 0:  // a new group
      to[n] = (char) cx_b64idx(ch >> 2);
      to[n + 1] = (char) ((ch & 3) << 4);
      return n + 1;
    case 1:
      to[n] = (char) cx_b64idx((int) (pending(to, n) | (ch >> 4)));
      to[n + 1] = (char) ((ch & 15) << 2);
      return n + 1;
    default:  // the third byte completes the group
      to[n] = (char) cx_b64idx((int) (pending(to, n) | (ch >> 6)));
      to[n + 1] = (char) cx_b64idx(ch & 63);
      return n + 2;
  }
}

extern "C" int cx_base64_final(char *to, int n) {
  int open = n & 3;
  if (open != 0) n = cx_base64_update(0, to, n);
  if (open == 2) n--;  // the zero byte completed a character of its own
  while (n & 3) to[n++] = '=';
  to[n] = '\0';
  return n;
}

extern "C" int cx_base64_encode(const unsigned char *p, int n, char *to) {
  int len = 0;
  for (int i = 0; i < n; i++) len = cx_base64_update(p[i], to, len);
  return cx_base64_final(to, len);
}

extern "C" int cx_base64_decode(const char *src, int n, char *dst) {
  int len = 0;
  for (int i = 0; i + 4 <= n; i += 4) {
    int a = cx_b64rev(src[i]), b = cx_b64rev(src[i + 1]);
    int c = cx_b64rev(src[i + 2]), d = cx_b64rev(src[i + 3]);
    if (a < 0 || a == 64 || b < 0 || b == 64 || c < 0 || d < 0) return 0;
    dst[len++] = (char) ((a << 2) | (b >> 4));
    if (src[i + 2] != '=') {
      dst[len++] = (char) ((b << 4) | (c >> 2));
      if (src[i + 3] != '=') dst[len++] = (char) ((c << 6) | d);
    }
  }
  dst[len] = '\0';
  return len;
}
