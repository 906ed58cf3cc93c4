// URL accessors: host, port (with scheme defaults), path, credentials and
// the TLS schemes, one row per URL.
// The cases are in tests/cases/net/url_cases.cpp, shared with the
// Cortex-M test program.
#include "cases_gtest.h"

VELVO_CASES(url_cases);
