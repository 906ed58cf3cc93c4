// Many simulated devices on this machine: "fleet N" lists N devices, starts
// a simulator for each in its own directory under DIR/fleet (the cloud's
// CA and SNTP, its own chip identifier, its password in a file beside its
// data directory), shows them coming online and runs them until Ctrl-C or
// "fleet stop".
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "command_util.h"
#include "commands.h"
#include "cx.h"
#include "data_dir.h"
#include "device_list.h"
#include "interrupt.h"
#include "secrets.h"
#include "wait_online.h"

namespace cloud {
namespace {

constexpr char kFleetDir[] = "fleet";
constexpr char kFleetLock[] = "fleet.lock";  // held by the running fleet, names its process
constexpr char kPasswordFile[] = "password";
constexpr char kLogFile[] = "log";
// The simulator's own files, all that its file methods reach: the password
// and the log beside it stay out of the cloud's hands.
constexpr char kSimDataDir[] = "data";

// The device simulator: beside this program (an installation) or in the
// build tree's layout, else on PATH.
std::string find_simulator() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string dir(self, (size_t) (strrchr(self, '/') - self));
    for (const std::string &p : {dir + "/velvo-sim", dir + "/../velvo-sim/velvo-sim"}) {
      if (access(p.c_str(), X_OK) == 0) return p;
    }
  }
  return "velvo-sim";
}

std::string fleet_name(const std::string &prefix, long i, long n) {
  size_t width = std::max<size_t>(4, std::to_string(n).size());
  std::string digits = std::to_string(i);
  return prefix + std::string(width > digits.size() ? width - digits.size() : 0, '0') + digits;
}

// One simulator: started, and started again after a reboot (status 0).
struct Sim {
  std::string name, dir;
  pid_t pid = -1;
  int restarts = 0;
  bool moving = false;  // stopped to start again for the cloud's new endpoints
};

struct SimSettings {
  std::string exe, url, ca, sntp, sensor, flash_delay, log_level;
};

pid_t start_sim(const Sim &s, const SimSettings &o) {
  std::vector<std::string> argv = {o.exe,
                                   "--data-dir", s.dir + "/" + kSimDataDir,
                                   "--password-file", s.dir + "/" + kPasswordFile,
                                   "--url", o.url,
                                   "--ca-file", o.ca,
                                   "--sntp", o.sntp,
                                   "--chip-id", s.name,
                                   "--provision-url", "http://127.0.0.1:0"};
  if (!o.sensor.empty()) argv.insert(argv.end(), {"--sensor", o.sensor});
  if (!o.flash_delay.empty()) argv.insert(argv.end(), {"--flash-delay", o.flash_delay});
  if (!o.log_level.empty()) argv.insert(argv.end(), {"--log-level", o.log_level});
  std::string log = s.dir + "/" + kLogFile;
  pid_t pid = fork();
  if (pid != 0) return pid;
  // The child: ends with the fleet, reads no console, logs to its file.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) _exit(1);  // the fleet ended meanwhile
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  int in = open("/dev/null", O_RDONLY);
  int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (in >= 0) dup2(in, 0);
  if (out >= 0) dup2(out, 1), dup2(out, 2);
  std::vector<char *> args;
  for (std::string &a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  execvp(args[0], args.data());
  fprintf(stderr, "velvo-cloud fleet: cannot run %s: %s\n", args[0], strerror(errno));
  _exit(127);
}

// Names the process holding the fleet's lock, or takes it (fd >= 0).
int take_fleet_lock(const std::string &dir, std::string *holder) {
  std::string path = join(dir, kFleetLock);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    read_file(path, holder);
    while (!holder->empty() && holder->back() == '\n') holder->pop_back();
    close(fd);
    return -1;
  }
  std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The lock holds all the same.
  }
  return fd;
}

// The running fleet: its simulators, those running by process, and what
// they are started with.
struct Fleet {
  std::string dir, fleet_dir;  // the data directory and DIR/fleet
  SimSettings o;
  std::vector<Sim> sims;
  std::map<pid_t, size_t> by_pid;  // index in sims
  std::set<std::string> names;
  size_t failed = 0;

  // A simulator that ends with status 0 rebooted and is started again; one
  // that fails stays off and is named.
  void reap() {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
      auto it = by_pid.find(pid);
      if (it == by_pid.end()) continue;
      size_t index = it->second;
      Sim &s = sims[index];
      by_pid.erase(it);
      if (interrupted()) continue;
      if (s.moving || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        s.restarts += !s.moving;
        s.moving = false;
        s.pid = start_sim(s, o);
        if (s.pid > 0) by_pid[s.pid] = index;
      } else {
        failed++;
        fprintf(stderr, "%s ended (%s %d); see %s/%s\n", s.name.c_str(),
                WIFEXITED(status) ? "status" : "signal",
                WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status), s.dir.c_str(), kLogFile);
      }
    }
  }
};

// The fleet's size from its word; "" when it and the prefix make valid
// device names, else what is wrong.
std::string size_problem(const std::string &count, const std::string &prefix, long *n) {
  char *end = nullptr;
  *n = strtol(count.c_str(), &end, 10);
  if (count.empty() || *end != '\0' || *n < 1 || *n > 100000) {
    return "N is a number of devices from 1 to 100000, or stop";
  }
  if (!valid_device_name(fleet_name(prefix, *n, *n))) {
    return "--prefix " + prefix + " does not make valid device names";
  }
  return "";
}

bool read_endpoints(const std::string &dir, Endpoints *ep) {
  std::string text;
  return read_file(join(dir, kEndpointsFile), &text) && parse_endpoints(text, ep);
}

// The devices: listed once, each with its password in its directory.
bool list_fleet_devices(Fleet *f, const std::string &prefix, long n, std::string *err) {
  DeviceList list(join(f->dir, kDevicesFile));
  if (!list.load(err)) return false;
  std::vector<std::pair<std::string, std::string>> to_add;
  for (long i = 1; i <= n; i++) {
    Sim s;
    s.name = fleet_name(prefix, i, n);
    s.dir = f->fleet_dir + "/" + s.name;
    std::string pass_file = s.dir + "/" + kPasswordFile, password;
    bool has_password = read_file(pass_file, &password);
    if (list.contains(s.name) && !has_password) {
      *err = s.name + " is listed but its password is not in " + pass_file +
             ": remove it (velvo-cloud remove-device) or give another --prefix";
      return false;
    }
    if (!list.contains(s.name)) {
      password = random_hex(16);
      if (!make_dirs(s.dir, err) || !write_file(pass_file, password + "\n", kSecretMode, err)) {
        return false;
      }
      to_add.push_back({s.name, password});
    }
    if (!make_dirs(s.dir + "/" + kSimDataDir, err)) return false;
    f->names.insert(s.name);
    f->sims.push_back(std::move(s));
  }
  if (!to_add.empty() && !list.add(to_add, err)) return false;
  if (!to_add.empty()) fprintf(stderr, "listed %zu new devices\n", to_add.size());
  return true;
}

// Each simulator is a process with a few threads.
void raise_process_limit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NPROC, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NPROC, &rl);
  }
}

void start_all(Fleet *f) {
  for (size_t i = 0; i < f->sims.size() && !interrupted(); i++) {
    Sim &s = f->sims[i];
    s.pid = start_sim(s, f->o);
    if (s.pid < 0) {
      fprintf(stderr, "velvo-cloud fleet: cannot start %s: %s\n", s.name.c_str(), strerror(errno));
      continue;
    }
    f->by_pid[s.pid] = i;
  }
  fprintf(stderr, "started %zu simulators (%s; logs in %s/NAME/log)\n", f->by_pid.size(),
          f->o.exe.c_str(), f->fleet_dir.c_str());
}

// Waits until all the fleet's devices are online (again, when back) and
// says how long it took, or why not.
void wait_all_online(const ApiClient &api, Fleet *f, bool back, std::string *err) {
  uint64_t t0 = cx_millis();
  if (wait_online(api, f->names, 0, [f] { f->reap(); }, err)) {
    fprintf(stderr,
            back ? "all %zu devices back online in %.1f s\n"
                 : "all %zu devices online in %.1f s; Ctrl-C (or velvo-cloud fleet stop) stops them\n",
            f->names.size(), (double) (cx_millis() - t0) / 1000);
  } else if (!interrupted()) {
    fprintf(stderr, "velvo-cloud fleet: %s\n", err->c_str());
  }
}

// Runs until Ctrl-C or until no simulator is left. The cloud may stop and
// start again meanwhile: the simulators link again by themselves (serve
// takes its ports again); if its endpoints changed all the same, they are
// started again for the new ones.
void follow_cloud(const Args &a, ApiClient *api, Fleet *f, std::string *err) {
  bool cloud_gone = false;
  uint64_t next_look = 0;
  Endpoints ep;
  while (!interrupted() && !f->by_pid.empty()) {
    f->reap();
    sleep_ms(200);
    if (cx_millis() < next_look) continue;
    next_look = cx_millis() + 1000;
    if (!read_endpoints(f->dir, &ep)) {
      if (!cloud_gone) {
        fprintf(stderr, "velvo-cloud fleet: the cloud stopped serving %s; the simulators try again "
                        "until it is back\n", f->dir.c_str());
      }
      cloud_gone = true;
      continue;
    }
    SimSettings &o = f->o;
    bool moved = ep.device != o.url || ep.sntp != o.sntp || ep.ca != o.ca;
    if (!cloud_gone && !moved) continue;
    cloud_gone = false;
    if (moved) {
      fprintf(stderr, "velvo-cloud fleet: the cloud now serves at %s (was %s): starting the "
                      "simulators again for it\n", ep.device.c_str(), o.url.c_str());
      o.url = ep.device, o.sntp = ep.sntp, o.ca = ep.ca;
      for (const auto &p : f->by_pid) {
        f->sims[p.second].moving = true;
        kill(p.first, SIGTERM);
      }
    } else {
      fprintf(stderr, "velvo-cloud fleet: the cloud is back; waiting for the simulators\n");
    }
    if (client_of(a, api)) {
      wait_all_online(*api, f, true, err);
    } else if (!interrupted()) {
      fprintf(stderr, "velvo-cloud fleet: %s\n", err->c_str());
    }
  }
}

// Stops each simulator by its process, then waits for all (killed after
// 5 s).
void stop_all(Fleet *f) {
  for (const auto &p : f->by_pid) kill(p.first, SIGTERM);
  uint64_t kill_at = cx_millis() + 5000;
  while (!f->by_pid.empty()) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      f->by_pid.erase(pid);
    } else if (pid < 0 && errno == ECHILD) {
      break;
    } else {
      if (cx_millis() > kill_at) {
        for (const auto &p : f->by_pid) kill(p.first, SIGKILL);
      }
      sleep_ms(20);
    }
  }
}

int fleet_stop(const std::string &dir) {
  std::string holder;
  int fd = take_fleet_lock(join(dir, kFleetDir), &holder);
  if (fd >= 0 || holder.empty()) {  // free, or no fleet ever ran here
    if (fd >= 0) close(fd);
    fprintf(stderr, "velvo-cloud fleet: no fleet runs for %s\n", dir.c_str());
    return 1;
  }
  pid_t pid = (pid_t) atol(holder.c_str());
  if (pid <= 0 || kill(pid, SIGTERM) != 0) {
    return failure("fleet", "cannot stop the fleet (process " + holder + "): " + strerror(errno));
  }
  // Done once the fleet let go of its lock: its simulators have ended.
  for (int i = 0; i < 300; i++) {
    sleep_ms(100);
    fd = take_fleet_lock(join(dir, kFleetDir), &holder);
    if (fd >= 0) {
      close(fd);
      fprintf(stderr, "fleet stopped (process %d)\n", (int) pid);
      return 0;
    }
  }
  return failure("fleet", "the fleet (process " + std::to_string(pid) + ") did not end in 30 s");
}

}  // namespace

int cmd_fleet(int argc, char **argv) {
  Args a(argc, argv, 1, {"--prefix", "--sensor", "--flash-delay", "--sim", "--log-level"}, {});
  std::string dir = data_dir_of(a), err, prefix = a.get("--prefix", "sim");
  if (!a.error().empty()) return usage_error("fleet", a.error());
  if (a.positional().size() != 1) return usage_error("fleet", "give N, or stop");
  if (dir.empty()) return usage_error("fleet", kNeedDir);
  if (a.pos(0) == "stop") return fleet_stop(dir);
  long n = 0;
  std::string problem = size_problem(a.pos(0), prefix, &n);
  if (!problem.empty()) return usage_error("fleet", problem);
  ApiClient api;
  if (!client_of(a, &api)) return 1;
  Endpoints ep;
  if (!read_endpoints(dir, &ep)) return failure("fleet", "no cloud is serving " + dir);

  Fleet f;
  f.dir = dir;
  f.fleet_dir = join(dir, kFleetDir);
  std::string holder;
  if (!make_dirs(f.fleet_dir, &err)) return failure("fleet", err);
  int lock = take_fleet_lock(f.fleet_dir, &holder);
  if (lock < 0) {
    return failure("fleet", "a fleet runs for " + dir + " already (process " + holder +
                                "): velvo-cloud fleet stop ends it");
  }
  if (!list_fleet_devices(&f, prefix, n, &err)) return failure("fleet", err);
  f.o = {a.get("--sim", find_simulator()), ep.device, ep.ca, ep.sntp, a.get("--sensor"),
         a.get("--flash-delay"), a.get("--log-level")};
  raise_process_limit();
  catch_interrupt();
  start_all(&f);
  wait_all_online(api, &f, false, &err);
  follow_cloud(a, &api, &f, &err);
  stop_all(&f);
  close(lock);
  fprintf(stderr, "fleet stopped: %zu simulators%s\n", f.sims.size(),
          f.failed > 0 ? (", " + std::to_string(f.failed) + " had failed").c_str() : "");
  return interrupted() ? 0 : f.failed > 0 ? 1 : 0;
}

}  // namespace cloud
