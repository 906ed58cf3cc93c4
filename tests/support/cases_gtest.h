// Runs a shared case table (tests/cases) as GoogleTest tests, one test per
// case under the group's suite name: VELVO_CASES(group) in a test source.
#pragma once

#include "../cases/cases.h"

namespace vc {
bool register_group(const Group &g, const char *file, int line);
}

#define VELVO_CASES(group)    \
  extern const vc::Group group; \
  static const bool group##_registered = vc::register_group(group, __FILE__, __LINE__)
