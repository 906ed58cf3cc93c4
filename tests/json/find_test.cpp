// Path lookup, typed getters and iteration.
// The cases are in tests/cases/json/find_cases.cpp, shared with the
// Cortex-M test program.
#include "cases_gtest.h"

VELVO_CASES(find_cases);
