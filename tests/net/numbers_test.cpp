// Double to text and text to double: the documented digit rules, the
// exponent suffix, truncation, and the magnitudes at the ends of the range.
// The cases are in tests/cases/net/numbers_cases.cpp, shared with the
// Cortex-M test program.
#include "cases_gtest.h"

VELVO_CASES(numbers_cases);
