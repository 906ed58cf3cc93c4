// Decimal number scanning shared by the networking library's number reader
// and the JSON library's number scanner: both read the same grammar and
// compute the value with the same plain multiplications by ten, they only
// differ in how many exponent digits they take.
#pragma once

#include <cmath>

namespace velvo::detail {

constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

struct DecimalText {
  double value;     // 0 when the value was not asked for
  int end;          // bytes consumed
  bool digit_last;  // the last byte consumed was a digit
};

// Reads [-|+] digits [. digits] [e|E [-] [+] digits] from p[0..len); every
// part is optional. With exp_cap >= 0, exponent digits are taken only while
// the exponent is below exp_cap; with exp_cap < 0 all of them are taken.
// kValue = false skips the arithmetic (length only).
template <bool kValue>
inline DecimalText scan_decimal(const char *p, int len, int exp_cap) {
  // Saturating the exponent gives the same value as an unbounded one: long
  // before this, repeated scaling has reached zero or infinity.
  constexpr int kExpSaturate = 1000000;
  DecimalText r{0.0, 0, false};
  int i = 0;
  double sign = 1.0;
  if (i < len && (p[i] == '-' || p[i] == '+')) sign = p[i++] == '-' ? -1.0 : 1.0;
  for (; i < len && is_digit(p[i]); i++) {
    if constexpr (kValue) r.value = r.value * 10 + (p[i] - '0');
    r.digit_last = true;
  }
  if constexpr (kValue) r.value *= sign;
  if (i < len && p[i] == '.') {
    i++;
    r.digit_last = false;
    double frac = 0, base = 0.1;
    for (; i < len && is_digit(p[i]); i++) {
      if constexpr (kValue) {
        frac += (p[i] - '0') * base;
        base /= 10;
      }
      r.digit_last = true;
    }
    if constexpr (kValue) r.value += sign * frac;
  }
  if (i < len && (p[i] == 'e' || p[i] == 'E')) {
    i++;
    r.digit_last = false;
    bool neg = false;
    if (i < len && p[i] == '-') neg = (i++, true);
    if (i < len && p[i] == '+') i++;
    int e = 0;
    for (; i < len && is_digit(p[i]) && (exp_cap < 0 || e < exp_cap); i++) {
      if (e < kExpSaturate) e = e * 10 + (p[i] - '0');
      r.digit_last = true;
    }
    if constexpr (kValue) {
      for (int k = 0; k < e && r.value != 0 && std::isfinite(r.value); k++) {
        if (neg) {
          r.value /= 10;
        } else {
          r.value *= 10;
        }
      }
    }
  }
  r.end = i;
  return r;
}

}  // namespace velvo::detail
