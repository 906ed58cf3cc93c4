// Double-to-text conversion shared by the networking formatter (cx_dtoa)
// and the JSON printer (tarn_print_dbl): both must print the same text for
// the same double and digit count, so there is one implementation, header
// only, that neither library needs to link from the other.
//
// The digits come from plain multiplications and divisions by ten, never
// from the C library, so every target prints the same text.
#pragma once

#include <float.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace velvo::detail {

constexpr size_t kDtoaBufSize = 40;

// IEEE 754 classification on the bit pattern (no <cmath> dependence).
inline uint64_t double_bits(double d) {
  uint64_t u;
  memcpy(&u, &d, sizeof(u));
  return u;
}
inline bool xisinf(double d) {
  uint64_t u = double_bits(d);
  return ((u >> 52) & 0x7ff) == 0x7ff && (u & 0xfffffffffffffULL) == 0;
}
inline bool xisnan(double d) {
  uint64_t u = double_bits(d);
  return ((u >> 52) & 0x7ff) == 0x7ff && (u & 0xfffffffffffffULL) != 0;
}

// Exponent suffix: 'e', sign, at least two digits ("e+06", "e-105");
// returns its length (at most 5, no NUL written), 0 for e > 400.
inline size_t addexp(char *buf, int e, int sign) {
  if (e < 0 || e > 400) return 0;
  size_t n = 0;
  buf[n++] = 'e';
  buf[n++] = (char) sign;
  if (e >= 100) buf[n++] = (char) ('0' + e / 100);
  buf[n++] = (char) ('0' + (e / 10) % 10);
  buf[n++] = (char) ('0' + e % 10);
  return n;
}

namespace dtoa_impl {

constexpr size_t kMaxSuffix = 5;  // "e+308"
// Mantissas are in [1, 10) after one level; deeper levels only happen when
// rounding noise pushes a mantissa across a power of ten.
constexpr int kMaxDepth = 3;

struct Scaled {
  double d;    // the value after rounding
  double mul;  // power of ten with 1 <= d / mul < 10
  int e;       // decimal exponent of mul
};

// Rounds d at `width` significant digits and finds the exponent of the
// result. False when the power-of-ten scale leaves the normal range (huge
// values whose rounding term overflows, subnormal scales).
inline bool round_scale(double d, int width, Scaled &r) {
  double mul = 1.0;
  while (d >= 10.0 && d / mul >= 10.0) mul *= 10.0;
  while (d <= 1.0 && d / mul <= 1.0) mul /= 10.0;
  if (!(mul >= DBL_MIN && mul <= DBL_MAX / 5)) return false;
  double t = 5 * mul;
  for (int i = 0; i < width && t != 0.0; i++) t /= 10.0;  // 0 stays 0
  d += t;
  if (xisinf(d)) return false;
  int e = 0;
  mul = 1.0;
  while (d >= 10.0 && d / mul >= 10.0) mul *= 10.0, e++;
  while (d < 1.0 && d / mul < 1.0) mul /= 10.0, e--;
  if (!(mul >= DBL_MIN && mul <= DBL_MAX)) return false;
  r = {d, mul, e};
  return true;
}

// Integer part of a digit quotient; rounding noise must never yield a
// character outside '0'..'9'.
inline int digit_of(double q) {
  int ch = (int) q;
  return ch < 0 ? 0 : ch > 9 ? 9 : ch;
}

inline size_t put_text(char *buf, size_t room, const char *s) {
  size_t n = 0;
  while (s[n] != '\0' && n + 1 < room) buf[n] = s[n], n++;
  buf[n] = '\0';
  return n;
}

// Writes the text of d into buf (room bytes, room >= 1, NUL included) and
// returns the number of characters stored.
inline size_t text(char *buf, size_t room, double d, int width, int depth) {
  if (d == 0.0) return put_text(buf, room, "0");
  if (xisinf(d)) return put_text(buf, room, d > 0 ? "inf" : "-inf");
  if (xisnan(d)) return put_text(buf, room, "nan");
  const size_t lim = room - 1;  // characters that fit
  size_t s = 0;
  if (d < 0) {
    d = -d;
    if (s < lim) buf[s++] = '-';
  }
  double saved = d;
  int eoff = 0;
  Scaled r{d, 1.0, 0};
  if (!round_scale(d, width, r)) {
    // Out of the range the plain arithmetic handles: work on the value
    // shifted by 1e100 and always print the exponent form.
    eoff = saved >= 1.0 ? 100 : -100;
    saved = eoff > 0 ? saved / 1e100 : saved * 1e100;
    round_scale(saved, width, r);
  }
  const int e = r.e + eoff;
  // Plain text that would not fit (very wide digit counts) would lose the
  // magnitude, so it takes the exponent form as well.
  const size_t plain_len = e >= 0 ? (size_t) e + 1 : (size_t) (2 - e);
  const bool exp_form = eoff != 0 || plain_len > lim - s ||
                        ((e >= width || e <= -width) && depth < kMaxDepth);
  if (exp_form && lim > s + kMaxSuffix) {
    // The mantissa leaves room for the longest suffix.
    size_t n = s + text(buf + s, lim - s - kMaxSuffix + 1, saved / r.mul, width, depth + 1);
    n += e >= 0 ? addexp(buf + n, e, '+') : addexp(buf + n, -e, '-');
    buf[n] = '\0';
    return n;
  }
  size_t n = s;
  int digits = 0;
  double v = r.d, t;
  for (t = r.mul; t >= 1.0 && n < lim; t /= 10.0) {
    int ch = digit_of(v / t);
    if (ch > 0 || digits > 0) buf[n++] = (char) ('0' + ch), digits++;
    v -= ch * t;
  }
  if (digits == 0 && n < lim) buf[n++] = '0';
  if (n < lim) {
    buf[n++] = '.';
    for (t = 0.1; n < lim && digits < width; t /= 10.0) {
      int ch = digit_of(v / t);
      buf[n++] = (char) ('0' + ch), digits++;
      v -= ch * t;
    }
    // Only fraction digits can be stripped: the point stops it.
    while (buf[n - 1] == '0') n--;
    if (buf[n - 1] == '.') n--;
  }
  buf[n] = '\0';
  return n;
}

}  // namespace dtoa_impl

// Writes the text of d with `width` significant digits into buf (at most 39
// characters and a NUL) and returns its length. A width below 1 is taken
// as 1.
inline size_t format_double(char (&buf)[kDtoaBufSize], double d, int width) {
  return dtoa_impl::text(buf, kDtoaBufSize, d, width < 1 ? 1 : width, 0);
}

}  // namespace velvo::detail
