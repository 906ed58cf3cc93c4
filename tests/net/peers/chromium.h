// The command line of a headless Chromium for the tests: no GPU, no QUIC,
// no first-run pages or background traffic, its profile in a directory of
// the test's own. Page URLs and output options go behind it. The program is
// "chromium" on PATH unless VELVO_CHROMIUM names another.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vt {

inline std::string chromium_program() {
  const char *env = getenv("VELVO_CHROMIUM");
  return env != nullptr && *env != '\0' ? env : "chromium";
}

inline std::vector<std::string> chromium_argv(const std::string &profile_dir) {
  std::vector<std::string> argv = {chromium_program(),
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile_dir};
  if (geteuid() == 0) argv.push_back("--no-sandbox");  // root may not use the sandbox
  return argv;
}

}  // namespace vt
