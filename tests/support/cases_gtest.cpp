// The host runner of the shared case tables.
#include "cases_gtest.h"

#include <gtest/gtest.h>

namespace {

class CaseTest : public testing::Test {
 public:
  explicit CaseTest(void (*run)()) : run_(run) {}
  void TestBody() override { run_(); }

 private:
  void (*run_)();
};

}  // namespace

void vc::fail(const char *file, int line, const std::string &what) { ADD_FAILURE_AT(file, line) << what; }

bool vc::register_group(const Group &g, const char *file, int line) {
  for (size_t i = 0; i < g.count; i++) {
    // The pointer is copied out so that the factory, which GoogleTest calls later, holds no
    // reference to g.
    void (*run)() = g.cases[i].run;
    testing::RegisterTest(g.cases[i].suite, g.cases[i].name, nullptr, nullptr, file, line,
                          [run]() -> testing::Test * { return new CaseTest(run); });
  }
  // The constant result lets VELVO_CASES register the group by initializing a static, before main
  // runs the tests.
  return true;
}
