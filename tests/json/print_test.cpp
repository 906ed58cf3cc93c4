// The JSON printer: every formatter verb, the value printers and the sinks.
// The cases are in tests/cases/json/print_cases.cpp, shared with the
// Cortex-M test program.
#include "cases_gtest.h"

VELVO_CASES(print_cases);
