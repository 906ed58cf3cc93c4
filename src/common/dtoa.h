// Double-to-text conversion shared by the networking formatter (cx_dtoa)
// and the JSON printer (tarn_print_dbl): both must print the same text for
// the same double and digit count, so there is one implementation, header
// only, that neither library needs to link from the other.
#pragma once

#include <stddef.h>

namespace velvo::detail {

constexpr size_t kDtoaBufSize = 40;

// Writes the text of d with `width` significant digits into buf (at most 39
// characters and a NUL) and returns its length.
size_t format_double(char (&buf)[kDtoaBufSize], double d, int width);

// Exponent suffix: 'e', sign, at least two digits ("e+06", "e-105");
// returns its length, 0 for e > 400.
size_t addexp(char *buf, int e, int sign);

}  // namespace velvo::detail
