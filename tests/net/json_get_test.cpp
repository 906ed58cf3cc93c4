// The compact JSON getter: the path scan with its error results, and the
// typed getters built on it.
// The cases are in tests/cases/net/json_get_cases.cpp, shared with the
// Cortex-M test program.
#include "cases_gtest.h"

VELVO_CASES(json_get_cases);
