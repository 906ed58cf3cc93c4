// Base64, SHA-1 and CRC-32 against published vectors, plus the properties
// their callers rely on (incremental = one-shot, chaining, strict decoding).
// The cases are in tests/cases/net/encoding_cases.cpp, shared with the
// Cortex-M test program.
#include "cases_gtest.h"

VELVO_CASES(encoding_cases);
