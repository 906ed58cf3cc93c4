// The escape table both libraries quote strings with: seven raw characters
// and, position by position, the letter that follows a backslash for each.
// Nothing else is escaped on output.
#pragma once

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

static_assert(escape_letter('\n') == 'n' && escape_raw('"') == '"' && escape_letter('/') == 0);

}  // namespace velvo::detail
