// HTTP head parsing and the helpers built on it: header, cookie, query and
// form lookups, percent coding, credentials, the Basic header writer,
// multipart bodies, URI globs and status codes.
// The cases are in tests/cases/net/http_parse_cases.cpp, shared with the
// Cortex-M test program.
#include "cases_gtest.h"

VELVO_CASES(http_parse_cases);
