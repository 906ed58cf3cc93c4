// Numeric address parsing and printing, byte order and the IPv4 access
// list.
// The cases are in tests/cases/net/addr_cases.cpp, shared with the
// Cortex-M test program.
#include "cases_gtest.h"

VELVO_CASES(addr_cases);
