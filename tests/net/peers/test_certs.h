// Test-only certificates made by make_certs.sh (openssl) in a temporary
// directory for one test program.
#pragma once

#include <string>

#include "testutil.h"

namespace vt {

class TestCerts {
 public:
  // Runs the generator once; false when openssl is missing or fails.
  bool make() {
    if (made_) return ok_;
    made_ = true;
    Process p;
    std::string script = std::string(VELVO_SOURCE_DIR) + "/tests/net/peers/make_certs.sh";
    ok_ = p.start({"bash", script, dir_.path()}, {}, dir_.file("make_certs.log")) &&
          p.wait(60000) == 0 && file_exists(path("srv_both.pem"));
    return ok_;
  }
  std::string path(const std::string &name) const { return dir_.file(name); }
  std::string pem(const std::string &name) const { return read_file(path(name)); }
  std::string log() const { return read_file(dir_.file("make_certs.log")); }

 private:
  TempDir dir_;
  bool made_ = false;
  bool ok_ = false;
};

}  // namespace vt
