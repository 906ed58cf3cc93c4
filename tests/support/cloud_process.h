// The development cloud and its simulators as a user runs them: velvo-cloud
// serve and velvo-sim as child processes in temporary directories, and the
// command line run to its end with its output captured.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "testutil.h"

namespace vt {

struct Run {
  int status = -1;  // exit status; 128 + signal when killed; -1 on time-out
  std::string out, err;
};

// Runs argv (argv[0] a path) until it ends, at most timeout_ms (then it is
// killed); env entries "NAME=value" are added to the environment.
Run run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
        int timeout_ms = 60000);

std::string cloud_program();  // the built velvo-cloud
std::string sim_program();    // the built velvo-sim

// "velvo-cloud serve" on a data directory of its own, every port chosen by
// the system.
class CloudProcess {
 public:
  CloudProcess() : data_(dir_.file("cloud")) {}
  ~CloudProcess() { stop(); }
  // Starts serve with the further arguments; waits until it serves.
  bool start(const std::vector<std::string> &extra = {});
  // SIGTERM, and waits for the end; the exit status.
  int stop();
  const std::string &data() const { return data_; }
  std::string log() const { return proc_ ? proc_->output() : ""; }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }
  // What "velvo-cloud endpoints KEY" prints ("" when nothing serves).
  std::string endpoint(const std::string &key) const;
  // velvo-cloud with --data-dir of this cloud, then the words.
  Run vc(const std::vector<std::string> &words, int timeout_ms = 60000,
         const std::vector<std::string> &env = {}) const;
  // Lists a device; its password is then in password_file(name).
  bool add_device(const std::string &name);
  std::string password_file(const std::string &name) const { return dir_.file(name + ".pass"); }
  // A simulator for the device in a directory of its own, linked to this
  // cloud; the further arguments follow.
  std::unique_ptr<Process> start_sim(const std::string &name,
                                     const std::vector<std::string> &extra = {});
  std::string sim_dir(const std::string &name) const { return dir_.file("sim-" + name); }
  std::string file(const std::string &name) const { return dir_.file(name); }

 private:
  TempDir dir_;
  std::string data_;
  std::unique_ptr<Process> proc_;
  int serves_ = 0;  // starts so far, for the log names
};

}  // namespace vt
