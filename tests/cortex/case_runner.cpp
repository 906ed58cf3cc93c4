// The Cortex-M runner of the shared case tables (tests/cases): each case
// prints one line, failed checks under it, and main returns the number of
// failed cases, which QEMU's semihosting exit hands back to the shell.
#include <stdio.h>

#include "cases.h"

#include "groups.h"  // kGroups, written by CMake from the files of tests/cases

namespace {

int g_failed_checks = 0;

}  // namespace

void vc::fail(const char *file, int line, const std::string &what) {
  g_failed_checks++;
  printf("  %s:%d: %s\n", file, line, what.c_str());
}

int main() {
  int cases = 0, failed = 0;
  for (const vc::Group *g : kGroups) {
    for (size_t i = 0; i < g->count; i++) {
      const int before = g_failed_checks;
      g->cases[i].run();
      const bool ok = g_failed_checks == before;
      printf("[%s] %s.%s\n", ok ? "  ok  " : " FAIL ", g->cases[i].suite, g->cases[i].name);
      cases++;
      failed += ok ? 0 : 1;
    }
  }
  printf("%s: %d cases, %d failed\n", VELVO_CORTEX_PROGRAM, cases, failed);
  return failed == 0 ? 0 : 1;
}
