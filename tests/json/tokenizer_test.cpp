// The tokenizer: results and token streams over valid and broken input.
// The cases are in tests/cases/json/tokenizer_cases.cpp, shared with the
// Cortex-M test program.
#include "cases_gtest.h"

VELVO_CASES(tokenizer_cases);
