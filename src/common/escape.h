// The escape table both libraries quote strings with: seven raw characters
// and, position by position, the letter that follows a backslash for each.
// Every other byte below 0x20 is written as \u00XX, so that quoted text is
// valid JSON whatever bytes it holds; nothing else is escaped on output.
#pragma once

#include <stddef.h>

#include "common/hex.h"

namespace velvo::detail {

inline constexpr char kEscapeRaw[] = {'\b', '\f', '\n', '\r', '\t', '\\', '"'};
inline constexpr char kEscapeLetters[] = {'b', 'f', 'n', 'r', 't', '\\', '"'};

// The letter for raw character c, 0 if c is not escaped.
constexpr char escape_letter(char c) {
  for (unsigned i = 0; i < sizeof(kEscapeRaw); i++)
    if (kEscapeRaw[i] == c) return kEscapeLetters[i];
  return 0;
}

// The raw character for escape letter c, 0 if c is not an escape letter.
constexpr char escape_raw(char c) {
  for (unsigned i = 0; i < sizeof(kEscapeLetters); i++)
    if (kEscapeLetters[i] == c) return kEscapeRaw[i];
  return 0;
}

// True for the bytes that quoting writes as an escape.
constexpr bool needs_escape(char c) { return (unsigned char) c < 0x20 || c == '"' || c == '\\'; }

constexpr size_t kMaxEscape = 6;  // \u00XX

// Writes the escape of c (needs_escape(c)) into out; returns its length.
constexpr size_t escape(char c, char *out) {
  out[0] = '\\';
  if (char letter = escape_letter(c)) {
    out[1] = letter;
    return 2;
  }
  unsigned char b = (unsigned char) c;
  out[1] = 'u', out[2] = '0', out[3] = '0';
  out[4] = kHexDigits[b >> 4], out[5] = kHexDigits[b & 15];
  return kMaxEscape;
}

static_assert(escape_letter('\n') == 'n' && escape_raw('"') == '"' && escape_letter('/') == 0);
static_assert(needs_escape('\x01') && needs_escape('\\') && !needs_escape(' ') && !needs_escape('\x80'));

}  // namespace velvo::detail
