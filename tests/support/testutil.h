// Shared test helpers: temporary directories, files, free ports, peer
// programs and child processes.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "host.h"

namespace vt {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

bool in_ci();                          // CI=true in the environment
// True where a missing peer program is a failure, not a skip: under CI and
// under scripts/test.sh (VELVO_PEERS_REQUIRED=1), which install every peer.
bool peers_required();
// The Debian package that ships a peer program ("mosquitto_pub" ->
// "mosquitto-clients"); the program's own name when the table lacks it.
std::string package_of(const std::string &program);
// Why a test cannot run without the program, naming its package.
std::string missing_peer(const std::string &program);
// A port on 127.0.0.1 that was free a moment ago (bind to port 0, close).
int free_port(bool udp = false);
// A port free for both TCP and UDP on 127.0.0.1 (peers such as a DNS server
// bind both).
int free_port_both();

// A child process with its standard output and error sent to a file.
class Process {
 public:
  Process() = default;
  ~Process();  // kills the child if it still runs
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;
  // argv[0] is looked up on PATH unless it holds a '/'. env entries are
  // "NAME=value" added to the current environment.
  bool start(const std::vector<std::string> &argv,
             const std::vector<std::string> &env = {},
             const std::string &log_path = "");
  bool running();
  // Waits up to timeout_ms; returns the wait status, or -1 on time-out.
  int wait(int timeout_ms);
  void kill(int sig);
  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_fd_; }  // write end of its stdin
  std::string output() const { return read_file(log_path_); }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int status_ = -1;
  std::string log_path_;
};

// A FIFO at path with a writer thread that opens and closes its other end
// whenever someone has it open for reading, so that code which opens it is
// not left blocked (and can be told apart from code that refuses it).
class FifoWithWriter {
 public:
  explicit FifoWithWriter(const std::string &path);
  ~FifoWithWriter();  // stops the writer
  FifoWithWriter(const FifoWithWriter &) = delete;
  FifoWithWriter &operator=(const FifoWithWriter &) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  struct Writer;
  Writer *writer_ = nullptr;
};

// Polls pred every step_ms until it holds or timeout_ms pass.
template <class Pred>
bool wait_until(Pred pred, int timeout_ms = 5000, int step_ms = 10);

}  // namespace vt

// Skips a test whose real peer program is missing, naming the package to
// install; where peers are required (peers_required()) it fails instead.
#define VT_REQUIRE_PROGRAM(prog)                                             \
  do {                                                                       \
    if (!vt::have_program(prog)) {                                           \
      if (vt::peers_required()) FAIL() << vt::missing_peer(prog);           \
      GTEST_SKIP() << vt::missing_peer(prog);                                \
    }                                                                        \
  } while (0)

#include "testutil_impl.h"
