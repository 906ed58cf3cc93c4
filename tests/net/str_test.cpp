// String views and text helpers: comparisons, search, trimming, glob
// matching with captures, item splitting, hex and decimal conversion and
// path clean-up.
// The cases are in tests/cases/net/str_cases.cpp, shared with the
// Cortex-M test program.
#include "cases_gtest.h"

VELVO_CASES(str_cases);
