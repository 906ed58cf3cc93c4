/*
 * Helpers that give a test its own directories, ports, child processes and FIFOs, and clean up in
 * destructors. A child's life is held in pid_ and status_: start() sets both, running() reaps the
 * child and stores its wait status, and wait(), kill() and the destructor build on that. Ports are
 * found by binding a loopback socket and closing it again, so a number is free when checked but
 * not reserved.
 */
#include "testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace vt {

TempDir::TempDir() {
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velvo-test-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated buffer. If it
  // fails, path_ stays empty and the destructor removes nothing.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

bool in_ci() {
  const char *ci = getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

bool peers_required() {
  const char *required = getenv("VELVO_PEERS_REQUIRED");
  return in_ci() || (required != nullptr && std::string(required) == "1");
}

std::string package_of(const std::string &program) {
  static const std::pair<const char *, const char *> kPackages[] = {
      {"mosquitto", "mosquitto"},         {"mosquitto_passwd", "mosquitto"},
      {"mosquitto_pub", "mosquitto-clients"}, {"mosquitto_sub", "mosquitto-clients"},
      {"curl", "curl"},                   {"openssl", "openssl"},
      {"nginx", "nginx"},                 {"chromium", "chromium"},
      {"setsid", "util-linux"},           {"unshare", "util-linux"},
      {"dnsmasq", "dnsmasq-base"},        {"chronyd", "chrony"},
      {"python3", "python3-websockets"},  {"ip", "iproute2"},
  };
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name;
  // "/usr/sbin/nginx" becomes "nginx".
  std::string base = program.substr(program.rfind('/') + 1);
  for (const auto &[prog, pkg] : kPackages) {
    if (base == prog) return pkg;
  }
  return base;
}

std::string missing_peer(const std::string &program) {
  std::string pkg = package_of(program);
  return "peer program missing: " + program + " (Debian package " + pkg + ": apt-get install " +
         pkg + "; scripts/test.sh installs it)";
}

namespace {

// Binds a socket of `type` to 127.0.0.1:port and closes it again; the port
// it got, or -1.
int bind_loopback(int type, int port) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons((uint16_t) port);
  socklen_t len = sizeof(sin);
  int got = -1;
  // With port 0 the kernel picks the port, so the number has to be read back from the socket.
  if (bind(fd, (struct sockaddr *) &sin, sizeof(sin)) == 0 &&
      getsockname(fd, (struct sockaddr *) &sin, &len) == 0) {
    got = ntohs(sin.sin_port);
  }
  close(fd);
  return got;
}

}  // namespace

int free_port(bool udp) { return bind_loopback(udp ? SOCK_DGRAM : SOCK_STREAM, 0); }

int free_port_both() {
  for (int attempt = 0; attempt < 50; attempt++) {
    int port = free_port(true);
    // The UDP port found is tried for TCP too; if that bind fails, the next attempt starts from a
    // new number.
    if (port > 0 && bind_loopback(SOCK_STREAM, port) == port) return port;
  }
  return -1;
}

Process::~Process() {
  if (pid_ > 0 && running()) {
    kill(SIGKILL);
    wait(5000);
  }
  if (stdin_fd_ >= 0) close(stdin_fd_);
}

bool Process::start(const std::vector<std::string> &argv,
                    const std::vector<std::string> &env,
                    const std::string &log_path) {
  if (argv.empty()) return false;
  log_path_ = log_path;
  int in[2];
  if (pipe(in) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    int out = open(log_path.empty() ? "/dev/null" : log_path.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
      close(out);
    }
    // putenv keeps the pointer it is given, hence the copy. This runs before the exec, so a PATH
    // entry in env also steers the execvp lookup.
    for (const auto &e : env) putenv(strdup(e.c_str()));
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    if (argv[0].find('/') != std::string::npos) {
      execv(args[0], args.data());
    } else {
      execvp(args[0], args.data());
    }
    // Reached only when exec failed. start() has still returned true in the parent; the failure
    // shows up as exit code 127, which wait() returns as the raw status 127 << 8 = 32512.
    _exit(127);
  }
  close(in[0]);
  stdin_fd_ = in[1];
  pid_ = pid;
  status_ = -1;
  return true;
}

bool Process::running() {
  // A status other than -1 means the child is already reaped, and waitpid must not be called for
  // it again.
  if (pid_ <= 0 || status_ != -1) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    return false;
  }
  return r == 0;
}

int Process::wait(int timeout_ms) {
  wait_until([this] { return !running(); }, timeout_ms, 10);
  return status_;
}

void Process::kill(int sig) {
  // Once the child is reaped its pid may be reused, so no signal is sent after that.
  if (pid_ > 0 && status_ == -1) ::kill(pid_, sig);
}

struct FifoWithWriter::Writer {
  std::atomic<bool> stop{false};
  std::thread thread;
};

FifoWithWriter::FifoWithWriter(const std::string &path) {
  ok_ = mkfifo(path.c_str(), 0644) == 0;
  if (!ok_) return;
  // Set before the thread starts, because the thread reads stop through writer_.
  writer_ = new Writer;
  writer_->thread = std::thread([this, path] {
    // Opening for writing without blocking succeeds only while a reader
    // has the FIFO open; each such reader then sees the end of the data.
    while (!writer_->stop) {
      int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      usleep(1000);
    }
  });
}

FifoWithWriter::~FifoWithWriter() {
  if (writer_ == nullptr) return;
  // The open never blocks, so the loop sees stop after at most about one pause and join returns.
  writer_->stop = true;
  writer_->thread.join();
  delete writer_;
}

}  // namespace vt
