// 7. Hostile input: what it costs. The JSON printer on texts of 20 KB and
// 2 MB, whose cost must grow in proportion (the 20 KB figure stands in the
// peer's column, the aim is on the ratio); and the development cloud under
// a linked device that sends a 2 MB frame that is no JSON, 1,000
// notifications of 30 KB and 200 of 1 MB, and a simulated device asked
// for a 2 MB file. While the device attacks, a prober asks the operator
// API for the device list, one request after the other; its longest wait
// is how long the cloud's loop was blocked. Last, the time a device takes
// to link while 3,000 connections that send nothing are renewed as fast as
// the cloud closes them.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_cloud.h"
#include "bench_paths.h"
#include "bench_proc.h"
#include "bench_rows.h"
#include "cx.h"
#include "scripted_device.h"
#include "tarn.h"

using namespace bench;

namespace {

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------- printing

// Text that is mostly escapes: the worst case for a quoting printer.
std::string hostile_text(size_t n) {
  std::string s(n, 'x');
  for (size_t i = 0; i < n; i++) {
    if (i % 3 == 0) s[i] = '"';
    if (i % 7 == 0) s[i] = '\x01';
  }
  return s;
}

// Milliseconds to print text with %Q (or its bytes with %V) into a heap
// string, median of runs. A short text is printed as many times as it
// takes to print 2 MB in all, and the time divided among them: a figure of
// a few microseconds alone would be mostly the clock's noise.
double print_ms(const std::string &text, char verb, int runs) {
  int times = (int) std::max<size_t>(1, 2 * 1000 * 1000 / text.size());
  std::vector<double> t;
  for (int r = 0; r < runs; r++) {
    double t0 = now_ms();
    for (int i = 0; i < times; i++) {
      char *out = nullptr;
      if (verb == 'Q') {
        tarn_printf(tarn_print_dynamic_buf, &out, "{%Q:%.*Q}", "m", (int) text.size(), text.data());
      } else {
        tarn_printf(tarn_print_dynamic_buf, &out, "{%Q:%V}", "d", (int) text.size(), text.data());
      }
      free(out);
    }
    t.push_back((now_ms() - t0) / times);
  }
  return median(t);
}

// ---------------------------------------------------------------- cloud

int api_port(const Cloud &cloud) { return atoi(strrchr(cloud.api.c_str(), ':') + 1); }

// One operator request on a fresh connection; the whole response, "" on
// failure.
std::string api_request(const Cloud &cloud, const std::string &method, const std::string &path,
                        const std::string &body = "") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons((uint16_t) api_port(cloud));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, (sockaddr *) &sin, sizeof(sin)) == 0) {
    std::string req = method + " " + path + " HTTP/1.1\r\nAuthorization: Bearer " + cloud.token +
                      "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == (ssize_t) req.size()) {
      char buf[65536];
      ssize_t n;
      // The cloud keeps the connection: the response ends at its length.
      size_t want = std::string::npos;
      while (out.size() < want && (n = recv(fd, buf, sizeof(buf), 0)) > 0) {
        out.append(buf, (size_t) n);
        size_t he = out.find("\r\n\r\n"), cl = out.find("Content-Length: ");
        if (he != std::string::npos && cl != std::string::npos && cl < he) {
          want = he + 4 + strtoul(out.c_str() + cl + 16, nullptr, 10);
        }
      }
    }
  }
  close(fd);
  return out;
}

// Asks for the device list, one request after the other, and keeps the
// longest wait.
class Prober {
 public:
  explicit Prober(const Cloud &cloud) : cloud_(cloud) {
    thread_ = std::thread([this] {
      while (!stop_) {
        double t0 = now_ms();
        api_request(cloud_, "GET", "/api/devices");
        double t = now_ms() - t0;
        if (t > longest_) longest_ = t;
      }
    });
  }
  double stop() {
    stop_ = true;
    thread_.join();
    return longest_;
  }

 private:
  const Cloud &cloud_;
  std::atomic<bool> stop_{false};
  std::atomic<double> longest_{0};
  std::thread thread_;
};

// A device linked to the cloud with this library, over TLS.
// The scripted device of the tests on a manager of its own, polled by the
// benchmark's thread.
class Device {
 public:
  Device(const Cloud &cloud, const std::string &password) : dev_(cloud.device_url, cloud.ca, password) {
    cx_mgr_init(&mgr_);
    dev_.connect(&mgr_);
  }
  ~Device() { cx_mgr_free(&mgr_); }
  bool wait_open() { return poll_until([&] { return dev_.open(); }, 10000); }
  void send(const std::string &frame) { dev_.send(frame); }
  // Polls until the frames queued have left.
  bool flush() { return poll_until([&] { return !dev_.open() || dev_.unsent() == 0; }, 60000); }
  // Waits for the cloud's parse-error answer; the cloud's own calls to the
  // device (its Sys.GetInfo on link) do not count.
  bool wait_parse_error(int ms) {
    return poll_until([&] { return dev_.frames_with("\"code\":-32700") > 0; }, ms);
  }
  template <class F>
  bool poll_until(F done, int ms) {
    double end = now_ms() + ms;
    while (!done()) {
      if (now_ms() > end) return false;
      cx_mgr_poll(&mgr_, 5);
    }
    return true;
  }

 private:
  cx_mgr mgr_;
  vt::ScriptedDevice dev_;
};

// Processor time of a process so far, in milliseconds.
double cpu_ms(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t p = stat.rfind(')');
  if (p == std::string::npos) return -1;
  std::istringstream in(stat.substr(p + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = strtoul(field.c_str(), nullptr, 10);
    if (i == 15) stime = strtoul(field.c_str(), nullptr, 10);
  }
  return (double) (utime + stime) * 1000.0 / (double) sysconf(_SC_CLK_TCK);
}

// A connection to the cloud's device port from the loopback address
// 127.0.0.(2 + k % 8), not blocking; -1 if none could be had. The flood
// comes from addresses of its own, as attackers would, not from the
// device's 127.0.0.1.
int flood_socket(uint16_t port, size_t k) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof(on));
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000002 + (uint32_t) (k % 8));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (bind(fd, (sockaddr *) &from, sizeof(from)) != 0 ||
      (connect(fd, (sockaddr *) &to, sizeof(to)) != 0 && errno != EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Milliseconds from a device's start to its link while the flood goes on;
// -1 if it did not link.
double link_under_flood(const Cloud &cloud, size_t n) {
  uint16_t port = (uint16_t) atoi(strrchr(cloud.device_url.c_str(), ':') + 1);
  std::atomic<bool> stop{false};
  std::atomic<size_t> connected{0};
  std::thread flood([&] {
    std::vector<pollfd> fds(n);
    for (size_t i = 0; i < n; i++) fds[i] = {flood_socket(port, i), POLLOUT, 0};
    while (!stop) {
      poll(fds.data(), n, 20);
      for (size_t i = 0; i < n; i++) {
        if (fds[i].fd >= 0 && fds[i].revents == 0) continue;
        if (fds[i].fd >= 0 && fds[i].revents == POLLOUT) {  // connected: now silent
          connected++;
          fds[i].events = POLLIN;
          continue;
        }
        if (fds[i].fd >= 0) close(fds[i].fd);  // the cloud closed it: again
        fds[i] = {flood_socket(port, i), POLLOUT, 0};
      }
    }
    for (const pollfd &p : fds) {
      if (p.fd >= 0) close(p.fd);
    }
  });
  double end = now_ms() + 20000;
  while (connected < n && now_ms() < end) sleep_ms(10);
  double t0 = now_ms();
  Device dev(cloud, "bench-flooded-password");
  bool ok = dev.wait_open();
  double took = now_ms() - t0;
  stop = true;
  flood.join();
  return ok ? took : -1;
}

// The figures of one run, by name.
using Figures = std::map<std::string, double>;

void attack_cloud(const std::string &cpus, const std::string &base, Figures *fig) {
  Cloud cloud;
  cloud.dir = base + "/cloud";
  mkdir(base.c_str(), 0700);
  if (!start_cloud(cpus, {"attacker", "sim", "flooded"}, &cloud)) return;
  auto report = [&](const char *key, double v) { (*fig)[key] = v; };
  Device dev(cloud, "bench-attacker-password");
  if (!dev.wait_open()) {
    fprintf(stderr, "the device did not link\n");
    stop(cloud.proc);
    return;
  }

  // A 2 MB frame that is no JSON: answered -32700 with the frame quoted.
  {
    Prober probe(cloud);
    double t0 = now_ms();
    // Its answer must fit the device's receive buffer: few escapes here.
    std::string junk(2 * 1000 * 1000, 'x');
    for (size_t i = 0; i < junk.size(); i += 97) junk[i] = '"';
    dev.send(junk);
    bool ok = dev.wait_parse_error(120000);
    double reply = now_ms() - t0;
    double longest = probe.stop();
    if (ok) {
      report("frame-2m-reply-ms", reply);
      report("frame-2m-blocked-ms", longest);
    }
  }

  // 1,000 notifications of 30 KB, then the operator lists them.
  std::string params30 = "\"" + std::string(30 * 1000, 'n') + "\"";
  for (int i = 0; i < 1000; i++) {
    dev.send("{\"method\":\"Flood\",\"params\":" + params30 + "}");
    if (i % 50 == 49) dev.flush();
  }
  dev.flush();
  double t0 = now_ms();
  for (int i = 0; i < 200; i++) {  // until the cloud has taken them all
    if (api_request(cloud, "GET", "/api/events?since=1&method=Flood&max=1").find("\"seq\":") !=
            std::string::npos &&
        api_request(cloud, "GET", "/api/events?since=1000&method=Flood&max=1").find("\"seq\":") !=
            std::string::npos) {
      break;
    }
    sleep_ms(50);
  }
  {
    Prober probe(cloud);
    t0 = now_ms();
    std::string listing = api_request(cloud, "GET", "/api/events?since=1&max=1000");
    double took = now_ms() - t0;
    double longest = probe.stop();
    if (listing.find("HTTP/1.1 200") == 0) {
      report("events-1000x30k-ms", took);
      report("events-1000x30k-blocked-ms", longest);
    }
  }

  // 200 notifications of 1 MB: the cloud's memory after them.
  long before = rss_bytes(cloud.proc.pid);
  std::string params1m = "\"" + std::string(1000 * 1000, 'm') + "\"";
  for (int i = 0; i < 200; i++) {
    dev.send("{\"method\":\"Big\",\"params\":" + params1m + "}");
    dev.flush();
  }
  sleep_ms(500);
  report("rss-before-mib", (double) before / (1024 * 1024));
  report("rss-after-1m-flood-mib", (double) rss_bytes(cloud.proc.pid) / (1024 * 1024));

  // A simulated device asked for a 2 MB file in one FS.Get.
  std::string sim_dir = base + "/sim";
  mkdir(sim_dir.c_str(), 0700);
  write_file(sim_dir + "/big", std::string(2 * 1000 * 1000, 'f'));
  Proc sim = spawn({BENCH_SIM, "--data-dir", sim_dir, "--password", "bench-sim-password", "--url",
                    cloud.device_url, "--ca-file", cloud.ca, "--sntp", cloud.sntp,
                    "--provision-url", "http://127.0.0.1:0", "--log-level", "0"},
                   "", false, false, base + "/sim.log");
  const std::string call = "{\"method\":\"RPC.List\",\"timeout\":2000}";
  bool linked = false;
  for (int i = 0; i < 100 && !linked; i++) {
    linked = api_request(cloud, "POST", "/api/devices/sim/call", call).find("HTTP/1.1 200") == 0;
    if (!linked) sleep_ms(100);
  }
  if (linked) {
    double c0 = cpu_ms(sim.pid);
    std::string got = api_request(
        cloud, "POST", "/api/devices/sim/call",
        "{\"method\":\"FS.Get\",\"params\":{\"filename\":\"big\",\"len\":2000000},\"timeout\":120000}");
    double used = cpu_ms(sim.pid) - c0;
    if (got.find("\"left\":0") != std::string::npos) report("fsget-2m-device-cpu-ms", used);
  }
  stop(sim);

  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  double flooded = link_under_flood(cloud, std::min<size_t>(3000, rl.rlim_cur - 100));
  if (flooded >= 0) report("link-under-flood-ms", flooded);
  stop(cloud.proc);
}

}  // namespace

void bench_hostile(const std::string &cpus, int runs, Rows *rows) {
  const std::string group = "Hostile input";
  std::vector<double> q[2], v[2];
  for (int k = 0; k < 2; k++) {
    std::string text = hostile_text(k == 0 ? 2 * 1000 * 1000 : 20 * 1000);
    q[k].push_back(print_ms(text, 'Q', std::max(runs, 5)));
    v[k].push_back(print_ms(text, 'V', std::max(runs, 5)));
  }
  rows->add({group, "JSON %Q of 2 MB of escapes (peer: of 20 KB)", "ms", "same, 20 KB", q[0], q[1],
             true, "<= 150", ""});
  rows->add({group, "JSON %V of 2 MB (peer: of 20 KB)", "ms", "same, 20 KB", v[0], v[1], true,
             "<= 150", ""});
  if (std::string(BENCH_CLOUD).empty() || std::string(BENCH_SIM).empty()) {
    rows->fail(group, "velvo-cloud or velvo-sim is not built");
    return;
  }
  std::map<std::string, std::vector<double>> runs_of;
  for (int r = 0; r < runs; r++) {
    char tmpl[] = "/tmp/velvo-bench-hostile-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) break;
    Figures fig;
    attack_cloud(cpus, tmpl, &fig);
    for (const auto &f : fig) runs_of[f.first].push_back(f.second);
    std::string rm = std::string("rm -rf '") + tmpl + "'";
    if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", tmpl);
  }
  const struct {
    const char *key, *figure, *unit, *aim;
  } cloud_rows[] = {
      {"frame-2m-blocked-ms", "cloud: loop blocked by a 2 MB frame that is no JSON", "ms", ""},
      {"frame-2m-reply-ms", "cloud: its -32700 answer to the device", "ms", "<= 100"},
      {"events-1000x30k-ms", "cloud: listing 1,000 notifications of 30 KB", "ms", ""},
      {"events-1000x30k-blocked-ms", "cloud: loop blocked by that listing", "ms", ""},
      {"rss-before-mib", "cloud: memory before 200 notifications of 1 MB", "MiB", ""},
      {"rss-after-1m-flood-mib", "cloud: memory after them", "MiB", ""},
      {"fsget-2m-device-cpu-ms", "device: processor time of one FS.Get of 2 MB", "ms", ""},
      {"link-under-flood-ms",
       "cloud: time to link under an idle-connection flood (3,000 silent, renewed)", "ms",
       "<= 2000"},
  };
  for (const auto &cr : cloud_rows) {
    Row row;
    row.group = group;
    row.figure = cr.figure;
    row.unit = cr.unit;
    row.ours = runs_of[cr.key];
    row.lower_better = true;
    row.aim = cr.aim;
    if (row.ours.empty()) row.note = "not measured: see the cloud's log";
    rows->add(row);
  }
}
