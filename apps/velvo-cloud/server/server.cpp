#include "server.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "console.h"
#include "data_dir.h"
#include "device_link.h"
#include "device_list.h"
#include "event_store.h"
#include "note.h"
#include "operator_api.h"
#include "pki.h"
#include "secrets.h"
#include "sntp_server.h"

namespace cloud {
namespace {

volatile sig_atomic_t s_stop = 0;

void on_signal(int) {
  s_stop = 1;
}

bool is_loopback_or_any(const std::string &host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "0.0.0.0" ||
         host == "::" || host.compare(0, 4, "127.") == 0;
}

std::string absolute(const std::string &path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? buf : path;
}

// Everything the event loop serves, wired together.
struct Cloud {
  Cloud(const std::string &dir, const std::string &token, size_t event_memory)
      : devices(join(dir, kDevicesFile)),
        events(join(dir, kEventsFile), 10000, 4L * 1024 * 1024, event_memory),
        links(devices, events),
        api(token, links, events),
        console(token, links, events) {
    api.set_console(&console);
  }
  DeviceList devices;
  EventStore events;
  DeviceLinks links;
  OperatorApi api;
  Console console;
  SntpServer sntp;
};

// Held while the cloud serves: one cloud per data directory, so that a
// second one neither serves the same devices nor removes the first one's
// endpoints file when it ends. The file names the holder's process.
int take_lock(const std::string &dir, std::string *holder) {
  std::string path = join(dir, kLockFile);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *holder = "";
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    std::string text;
    read_file(path, &text);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    *holder = text.empty() ? "?" : text;
    close(fd);
    return -1;
  }
  std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != (ssize_t) pid.size()) {
    // The lock holds all the same; only the name of its holder is missing.
  }
  return fd;
}

// A cloud of many links needs more descriptors than the usual 1024; the
// limit it got.
long raise_descriptor_limit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > (1u << 30) ? 1L << 30 : (long) rl.rlim_cur;
}

// Milliseconds from the environment (tests shorten the operator API's
// time-outs), dflt when unset or not a positive number.
uint64_t env_ms(const char *name, uint64_t dflt) {
  const char *v = getenv(name);
  char *end = nullptr;
  unsigned long long ms = v != nullptr ? strtoull(v, &end, 10) : 0;
  return ms > 0 && *end == '\0' ? (uint64_t) ms : dflt;
}

// Descriptors: a few for files, the listeners and the standard streams, a
// share for operators, the rest for devices; neither side can take what
// the other or a file write needs.
void share_descriptors(long limit, DeviceLinks &links, OperatorApi &api) {
  const long spare = 64;
  long ops = std::max(8L, std::min((long) OperatorApi::kMaxConns, (limit - spare) / 4));
  api.set_limits(env_ms("VELVO_CLOUD_HEAD_MS", OperatorApi::kHeadMs),
                 env_ms("VELVO_CLOUD_IDLE_MS", OperatorApi::kIdleMs), (size_t) ops);
  links.set_max_connections(std::max(8L, limit - spare - ops));
}

// Why a listener could not open, and what to try.
std::string listen_failure(const char *what, const std::string &host, long port, const char *option) {
  int err = errno;
  std::string s = "velvo-cloud: cannot " + std::string(what) + " on " + host + " port " +
                  std::to_string(port) + ": " + strerror(err);
  if (err == EADDRINUSE) {
    s += " (another program has it; " + std::string(option) + " 0 lets the system choose a free port)";
  } else if (err == EACCES) {
    s += " (ports below 1024 need privileges; choose another with " + std::string(option) + ")";
  } else if (err == EADDRNOTAVAIL) {
    s += " (no such address on this machine)";
  }
  return s;
}

void tick(void *arg) {
  Cloud *cloud = static_cast<Cloud *>(arg);
  cloud->links.tick();
  cloud->api.tick();
  cloud->console.tick();
  cloud->sntp.check();
}

}  // namespace

bool operator_token(const std::string &data_dir, std::string *token, bool *created,
                    std::string *err) {
  *created = false;
  *token = operator_token_of(data_dir);
  if (!token->empty()) return true;
  *token = random_hex(32);
  if (token->empty()) {
    *err = "no random source for the operator token";
    return false;
  }
  *created = true;
  return write_file(join(data_dir, kTokenFile), *token + "\n", kSecretMode, err);
}

namespace {

// The lock of the data directory, released with the process or this.
struct DirLock {
  int fd = -1;
  ~DirLock() {
    if (fd >= 0) close(fd);
  }
};

// The data directory made and locked, and its operator token: 0, or the
// exit status after saying why not.
int open_data_dir(const ServeOptions &o, std::string *dir, DirLock *lock, std::string *token) {
  std::string err, holder;
  bool token_created = false;
  if (!make_dirs(o.data_dir, &err)) {
    fprintf(stderr, "velvo-cloud: %s\n", err.c_str());
    return 1;
  }
  *dir = absolute(o.data_dir);
  lock->fd = take_lock(*dir, &holder);
  if (lock->fd < 0) {
    if (holder.empty()) {
      fprintf(stderr, "velvo-cloud: cannot open %s: %s\n", join(*dir, kLockFile).c_str(),
              strerror(errno));
      return 1;
    }
    fprintf(stderr,
            "velvo-cloud: another velvo-cloud (process %s) serves %s already; stop it first, "
            "or give another --data-dir\n",
            holder.c_str(), dir->c_str());
    return 2;
  }
  if (!operator_token(*dir, token, &token_created, &err)) {
    fprintf(stderr, "velvo-cloud: %s\n", err.c_str());
    return 1;
  }
  cx_log_set(o.log_level.c_str());
  if (token_created) note("created the operator token: %s", join(*dir, kTokenFile).c_str());
  return 0;
}

// The server certificate for every name devices may use, made on the
// first start.
bool load_certificates(const ServeOptions &o, const std::string &dir, std::string *cert,
                       std::string *key) {
  std::string err, note_text;
  std::vector<std::string> extra = o.cert_names;
  if (!is_loopback_or_any(o.listen)) extra.push_back(o.listen);
  if (!ensure_pki(dir, server_names(extra), &note_text, &err)) {
    fprintf(stderr, "velvo-cloud: certificates: %s\n", err.c_str());
    return false;
  }
  if (!note_text.empty()) printf("%s", note_text.c_str());
  if (!read_file(join(dir, kServerCertFile), cert) || !read_file(join(dir, kServerKeyFile), key)) {
    fprintf(stderr, "velvo-cloud: cannot read the server certificate in %s\n", dir.c_str());
    return false;
  }
  return true;
}

// The device, SNTP and operator listeners. Ports the system chose for an
// earlier run here (the ports file) are taken again, so that devices which
// knew them come back after a restart.
bool open_listeners(const ServeOptions &o, const std::string &dir, const std::string &cert,
                    const std::string &key, cx_mgr *mgr, Cloud *cloud) {
  std::string ports;
  read_file(join(dir, kPortsFile), &ports);
  auto listen_on = [&](long given, const char *key_name, const std::function<bool(uint16_t)> &open) {
    long last = given == 0 ? recorded_port(ports, key_name) : 0;
    if (last > 0 && open((uint16_t) last)) return true;
    if (last > 0) note("the %s port %ld of the last run is taken: a new one is chosen", key_name, last);
    return open((uint16_t) given);
  };
  if (!listen_on(o.ws_port, "device",
                 [&](uint16_t p) { return cloud->links.listen(mgr, o.listen, p, cert, key); })) {
    fprintf(stderr, "%s\n", listen_failure("listen for devices", o.listen, o.ws_port, "--ws-port").c_str());
    return false;
  }
  if (!listen_on(o.sntp_port, "sntp",
                 [&](uint16_t p) { return cloud->sntp.start(mgr, o.listen, p); })) {
    fprintf(stderr, "%s\n", listen_failure("serve SNTP", o.listen, o.sntp_port, "--sntp-port").c_str());
    return false;
  }
  if (!listen_on(o.api_port, "api", [&](uint16_t p) { return cloud->api.listen(mgr, p); })) {
    fprintf(stderr, "%s\n",
            listen_failure("open the operator API", "127.0.0.1", o.api_port, "--api-port").c_str());
    return false;
  }
  return true;
}

// What devices and operators reach: the endpoints file (removed when the
// cloud stops) and the ports the system chose, for the next run.
bool write_endpoints(const ServeOptions &o, const std::string &dir, Cloud &cloud, Endpoints *ep) {
  // Devices reach the cloud under a name its certificate carries.
  std::string device_host = is_loopback_or_any(o.listen)
                                ? "localhost"
                                : (o.cert_names.empty() ? url_host(o.listen) : o.cert_names[0]);
  std::string sntp_host = is_loopback_or_any(o.listen) ? "127.0.0.1" : url_host(o.listen);
  ep->api = "http://127.0.0.1:" + std::to_string(cloud.api.port());
  ep->device = "wss://" + device_host + ":" + std::to_string(cloud.links.port()) + "/api/v2/rpc";
  ep->sntp = "udp://" + sntp_host + ":" + std::to_string(cloud.sntp.port());
  ep->ca = join(dir, kCaCertFile);
  std::string ports, err;
  if (o.ws_port == 0) ports += "device " + std::to_string(cloud.links.port()) + "\n";
  if (o.sntp_port == 0) ports += "sntp " + std::to_string(cloud.sntp.port()) + "\n";
  if (o.api_port == 0) ports += "api " + std::to_string(cloud.api.port()) + "\n";
  if (!write_file(join(dir, kPortsFile), ports, kPublicMode, &err) ||
      !write_file(join(dir, kEndpointsFile), format_endpoints(*ep), kPublicMode, &err)) {
    fprintf(stderr, "velvo-cloud: %s\n", err.c_str());
    return false;
  }
  return true;
}

void print_endpoints(const std::string &dir, const Endpoints &ep, Cloud &cloud) {
  note("velvo-cloud serving, data in %s", dir.c_str());
  printf("  devices connect to  %s\n", ep.device.c_str());
  printf("  and trust the CA    %s\n", ep.ca.c_str());
  printf("  time (SNTP)         %s\n", ep.sntp.c_str());
  const char *env_token = getenv("VELVO_CLOUD_TOKEN");
  std::string token_from =
      env_token != nullptr && *env_token != '\0' ? "VELVO_CLOUD_TOKEN" : join(dir, kTokenFile);
  printf("  operator API        %s (token in %s)\n", ep.api.c_str(), token_from.c_str());
  printf("  web console         %s/ (velvo-cloud console prints its login URL)\n",
         ep.api.c_str());
  size_t n = cloud.devices.entries().size();
  printf("  %zu device%s listed%s\n", n, n == 1 ? "" : "s",
         n == 0 ? "; add one with: velvo-cloud add-device NAME" : "");
  fflush(stdout);
}

// Until SIGINT or SIGTERM. A timer runs after the poll it follows: 50 ms,
// so that the pace of device handshakes (one window each 50 ms) holds when
// nothing else wakes the loop.
void run(cx_mgr *mgr, Cloud *cloud) {
  cx_timer_add(mgr, 200, CX_TIMER_REPEAT, tick, cloud);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  while (!s_stop) cx_mgr_poll(mgr, (int) DeviceLinks::kAcceptWindowMs);
}

}  // namespace

int serve(const ServeOptions &o) {
  std::string dir, token, cert, key, err;
  DirLock lock;
  if (int status = open_data_dir(o, &dir, &lock, &token); status != 0) return status;
  if (!load_certificates(o, dir, &cert, &key)) return 1;

  Cloud cloud(dir, token, (size_t) o.event_memory_mib * 1024 * 1024);
  if (!cloud.devices.load(&err)) {
    fprintf(stderr, "velvo-cloud: %s\n", err.c_str());
    return 1;
  }
  cloud.events.set_listener([&cloud](const Event &e) {
    cloud.api.on_event();
    cloud.console.on_event(e);
  });
  cx_mgr mgr;
  cx_mgr_init(&mgr);
  cx_mgr_server_settings(&mgr);  // many devices and operators at once
  Endpoints ep;
  if (!open_listeners(o, dir, cert, key, &mgr, &cloud) || !write_endpoints(o, dir, cloud, &ep)) {
    cx_mgr_free(&mgr);
    return 1;
  }
  share_descriptors(raise_descriptor_limit(), cloud.links, cloud.api);
  print_endpoints(dir, ep, cloud);
  run(&mgr, &cloud);

  unlink(join(dir, kEndpointsFile).c_str());
  note("velvo-cloud stopped");
  cx_mgr_free(&mgr);
  return 0;
}

}  // namespace cloud
