// Process, port and measurement helpers of the benchmark driver.
#include "bench_proc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

// Passed to posix_spawnp, so that started programs get our environment.
extern char **environ;

namespace bench {

namespace {

// Programs started and not yet reaped, for kill_all.
constexpr int kMaxLive = 64;
// 0 marks a free slot. volatile because kill_all may read the table from a signal handler while
// the main code changes it.
volatile pid_t s_live[kMaxLive];

// Takes the first free slot, or frees the one that holds pid. With all 64 slots in use a new pid
// is not recorded, and kill_all does not reach it.
void remember(pid_t pid, bool on) {
  for (int i = 0; i < kMaxLive; i++) {
    if (on ? s_live[i] == 0 : s_live[i] == pid) {
      s_live[i] = on ? pid : 0;
      return;
    }
  }
}

// The steady clock keeps deadlines right when the wall clock is set.
long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// On success the caller owns the process and the pipe ends in the result, until wait_for or stop
// reaps and closes them. On failure pid stays -1, which both of them accept.
Proc spawn(const std::vector<std::string> &argv, const std::string &cpus, bool pipe_out,
           bool pipe_in, const std::string &out_file) {
  std::vector<std::string> args;
  // taskset replaces itself with the program, so p.pid is the program's own pid and signals reach
  // it directly.
  if (!cpus.empty()) args = {"taskset", "-c", cpus};
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<char *> av;
  // These pointers lead into the strings of args, which must not change until the program has been
  // started.
  for (std::string &a : args) av.push_back(a.data());
  av.push_back(nullptr);

  Proc p;
  int outp[2] = {-1, -1}, inp[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!out_file.empty()) {
    // File actions run in order: output is opened first, then errors are made a copy of it. The
    // other way round, errors would stay on ours.
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else if (pipe_out && pipe2(outp, O_CLOEXEC) == 0) {
    // The copy made by dup2 stays open in the child, while O_CLOEXEC closes the original ends
    // there and in programs started later.
    posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  }
  if (pipe_in && pipe2(inp, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&fa, inp[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  int rc = posix_spawnp(&p.pid, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The child's ends are closed here. If we kept the write end open, read_line would never see the
  // end of the output.
  if (outp[1] >= 0) close(outp[1]);
  if (inp[0] >= 0) close(inp[0]);
  if (rc != 0) {
    fprintf(stderr, "cannot start %s: %s\n", av[0], strerror(rc));
    if (outp[0] >= 0) close(outp[0]);
    if (inp[1] >= 0) close(inp[1]);
    return Proc{};
  }
  p.out = outp[0];
  p.in = inp[1];
  remember(p.pid, true);
  return p;
}

// Returns the raw waitpid status, or -1 after a time-out or an error. p is reset at the end, so a
// second call returns -1 at once.
int wait_for(Proc &p, int timeout_ms) {
  if (p.pid <= 0) return -1;
  int status = -1;
  long long end = now_ms() + timeout_ms;
  for (;;) {
    pid_t r = waitpid(p.pid, &status, WNOHANG);
    if (r == p.pid) break;
    if (r < 0) {
      status = -1;
      break;
    }
    if (now_ms() > end) {
      kill(p.pid, SIGKILL);
      // Reaps the killed process so that no zombie remains; its status then gives way to -1.
      waitpid(p.pid, &status, 0);
      status = -1;
      break;
    }
    sleep_ms(10);
  }
  // The system may give a reaped pid to another process, which kill_all must not signal.
  remember(p.pid, false);
  if (p.out >= 0) close(p.out);
  if (p.in >= 0) close(p.in);
  p = Proc{};
  return status;
}

void kill_all() {
  for (int i = 0; i < kMaxLive; i++) {
    if (s_live[i] > 0) kill(s_live[i], SIGTERM);
  }
}

int stop(Proc &p, int timeout_ms) {
  if (p.pid <= 0) return -1;
  // A program that reads its input sees the end of it before the signal comes. The -1 keeps
  // wait_for from closing the descriptor twice.
  if (p.in >= 0) {
    close(p.in);
    p.in = -1;
  }
  kill(p.pid, SIGTERM);
  return wait_for(p, timeout_ms);
}

std::string read_line(const Proc &p, int timeout_ms) {
  std::string line;
  if (p.out < 0) return line;
  long long end = now_ms() + timeout_ms;
  for (;;) {
    long long left = end - now_ms();
    // A line begun but not finished is dropped, here and at the end of the output.
    if (left <= 0) return "";
    pollfd pfd = {p.out, POLLIN, 0};
    if (poll(&pfd, 1, (int) left) <= 0) continue;
    char ch;
    if (read(p.out, &ch, 1) != 1) return "";  // one byte at a time: nothing read ahead
    if (ch == '\n') return line;
    line += ch;
  }
}

std::string run(const std::vector<std::string> &argv, const std::string &cpus, int timeout_ms,
                int *status) {
  // Output goes to a file and not a pipe: nobody reads while wait_for waits, and a full pipe would
  // block the program.
  char path[] = "/tmp/velvo-bench-out-XXXXXX";
  int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  Proc p = spawn(argv, cpus, false, false, path);
  int st = wait_for(p, timeout_ms);
  // An exit code of 3 arrives as 768 and becomes 3. A program ended by a signal gives -1.
  if (status != nullptr) *status = st < 0 ? -1 : (WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  std::string text = read_file(path);
  unlink(path);
  return text;
}

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int i = 0; i < CPU_SETSIZE; i++) {
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  return cpus;
}

// With port 0 the kernel picks a free port and getsockname tells which. The socket is closed again
// so that a server can bind the port.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  int port = -1;
  if (fd >= 0 && bind(fd, (sockaddr *) &sa, sizeof(sa)) == 0 &&
      getsockname(fd, (sockaddr *) &sa, &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

bool wait_port(int port, int timeout_ms) {
  long long end = now_ms() + timeout_ms;
  while (now_ms() < end) {
    // Each try takes a new socket, as one whose connect has failed cannot be relied on for
    // another.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t) port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = fd >= 0 && connect(fd, (sockaddr *) &sa, sizeof(sa)) == 0;
    if (fd >= 0) close(fd);
    if (ok) return true;
    sleep_ms(20);
  }
  return false;
}

namespace {

// A "Key: N kB" line of a file under /proc/PID, in bytes.
long proc_kb(pid_t pid, const char *file, const char *want) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string key;
  // Reads the first word of a line and skips the rest unless it is the key, colon included.
  // "VmRSS: 2048 kB" gives 2097152.
  while (in >> key) {
    if (key == want) {
      long kb = 0;
      in >> kb;
      return kb * 1024;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

}  // namespace

long rss_bytes(pid_t pid) { return proc_kb(pid, "status", "VmRSS:"); }
long pss_bytes(pid_t pid) { return proc_kb(pid, "smaps_rollup", "Pss:"); }

pid_t first_child(pid_t pid) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                            "/children");
  // The pids are separated by spaces and strtol takes the first. An empty or unreadable file gives
  // 0, thus -1.
  long child = strtol(s.c_str(), nullptr, 10);
  return child > 0 ? (pid_t) child : -1;
}

// Sorts its own copy. {10, 1, 3, 2} gives 2.5; an empty list gives 0, so callers check for that
// first.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace bench
