// The command line of a headless Chromium for the tests: no GPU, no QUIC,
// no first-run pages or background traffic, its profile in a directory of
// the test's own. Page URLs and output options go behind it.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

namespace vt {

inline std::vector<std::string> chromium_argv(const std::string &profile_dir) {
  std::vector<std::string> argv = {"chromium",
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
