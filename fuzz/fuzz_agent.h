// Helpers for the fuzz targets of the device agent: a private data
// directory, so that no target touches "/spiffs" or another run's files.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "fuzz_input.h"
#include "velvo.h"

namespace vf {

// A fresh temporary directory made the agent's data directory on first
// use; the files the agent keeps there are removed at exit.
inline const std::string &agent_data_dir() {
  static std::string dir;
  if (dir.empty()) {
    char tmpl[] = "/tmp/velvo-fuzz-agent-XXXXXX";
    VF_CHECK(mkdtemp(tmpl) != nullptr);
    dir = tmpl;
    VelvoSimSetDataDir(dir.c_str());
    atexit([] {
      for (const char *f : {"velvo.cfg", "velvo.cfg.tmp", "velvo.log", "velvo.log.old"}) unlink((dir + "/" + f).c_str());
      rmdir(dir.c_str());
    });
  }
  return dir;
}

}  // namespace vf
