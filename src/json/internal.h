// Pieces shared by the files of the JSON library; not part of its interface.
#pragma once

#include "tarn.h"

namespace tarn_internal {

// Offset (relative to s) of the quote that closes a string whose text
// starts at s, or -1 (NUL byte or end of input first).
int tarn_pass_string(const char *s, int len);

// The JSON number grammar of this library: value of the number at p and,
// in *numlen, its length, 0 when the text does not end in a digit.
double mystrtod(const char *p, int len, int *numlen);

// Length of the number at p as mystrtod would report it, without the value.
int number_length(const char *p, int len);

// Value of a hex digit, or -1.
int tarn_unhex_nimble(int c);

// Decodes len bytes of string text (no quotes) into to[0..n): the number of
// bytes stored before the NUL, or -1.
int tarn_unescape(const char *s, int len, char *to, int n);

}  // namespace tarn_internal
