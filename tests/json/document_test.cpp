// Whole-document tools: merge, pretty-print and glob matching.
// The cases are in tests/cases/json/document_cases.cpp, shared with the
// Cortex-M test program.
#include "cases_gtest.h"

VELVO_CASES(document_cases);
