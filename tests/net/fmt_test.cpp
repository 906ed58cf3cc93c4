// The formatting engine: every verb and flag, the library's own verbs, and
// the front ends' buffer, heap and connection sinks (tests/cases/net).
#include "cases_gtest.h"

VELVO_CASES(fmt_cases);
