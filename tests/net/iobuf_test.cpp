// Growable byte buffers: the growth rule, insertion, clamped removal with
// wiping, and resizing.
// The cases are in tests/cases/net/iobuf_cases.cpp, shared with the
// Cortex-M test program.
#include "cases_gtest.h"

VELVO_CASES(iobuf_cases);
