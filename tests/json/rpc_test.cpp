// The JSON-RPC dispatcher: requests, notifications, responses, errors and
// method matching.
// The cases are in tests/cases/json/rpc_cases.cpp, shared with the
// Cortex-M test program.
#include "cases_gtest.h"

VELVO_CASES(rpc_cases);
