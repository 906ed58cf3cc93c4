// Hex digits (lower-case on output) and the quoted hex dump ("00abff")
// that both libraries print for their %H verb; each passes its own sink.
#pragma once

#include <stddef.h>

namespace velvo::detail {

constexpr char kHexDigits[] = "0123456789abcdef";

constexpr bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// put(char) emits one character and returns how many it counted.
template <class Put>
size_t quoted_hex(const unsigned char *p, size_t n, Put put) {
  size_t len = put('"');
  for (size_t i = 0; i < n; i++) {
    len += put(kHexDigits[p[i] >> 4]);
    len += put(kHexDigits[p[i] & 15]);
  }
  return len + put('"');
}

}  // namespace velvo::detail
