// 6. A fleet on one machine: 1,000 simulated devices (velvo-cloud fleet, on
// every CPU but the server's) against one development cloud pinned to the
// server CPU.
// Measured: the time until all are online, until all are back after a
// cloud restart, the cloud's memory per device link, each simulator's
// memory (its proportional share, PSS), the device listing (the API's
// answer, sampled every 100 ms: its slowest while the fleet links; the
// "velvo-cloud devices" command, idle), and one Sys.GetInfo call to all.
// Then the operator API's latency while four clients guess device
// passwords on loopback as fast as they can, against the same without them.
#include <arpa/inet.h>
#include <dirent.h>
#include <sched.h>
#include <netinet/in.h>
#include <signal.h>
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
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_paths.h"
#include "bench_proc.h"
#include "bench_rows.h"
#include "cx.h"
#include "scripted_device.h"

using namespace bench;

namespace {

constexpr int kFleet = 1000;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::map<std::string, std::string> endpoints(const std::string &dir) {
  std::map<std::string, std::string> m;
  std::istringstream in(read_file(dir + "/endpoints"));
  std::string k, v;
  while (in >> k >> v) m[k] = v;
  return m;
}

std::string port_of(const std::string &url) {
  size_t colon = url.rfind(':');
  size_t end = url.find('/', colon);
  return url.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1);
}

Proc start_cloud(const std::string &dir, const std::string &cpus, const std::string &ws,
                 const std::string &sntp, const std::string &log) {
  Proc p = spawn({BENCH_CLOUD, "serve", "--data-dir", dir, "--ws-port", ws, "--api-port", "0",
                  "--sntp-port", sntp},
                 cpus, false, false, log);
  for (int i = 0; i < 200 && endpoints(dir).size() < 4; i++) sleep_ms(50);
  return p;
}

// The command "velvo-cloud devices", in ms.
double command_ms(const std::string &dir, const std::string &cpus) {
  int status = 0;
  double t0 = now_s();
  run({BENCH_CLOUD, "devices", "--data-dir", dir}, cpus, 30000, &status);
  return status == 0 ? (now_s() - t0) * 1000 : -1;
}

std::string token_of(const std::string &dir) {
  std::string token = read_file(dir + "/operator.token");
  while (!token.empty() && token.back() == '\n') token.pop_back();
  return token;
}

// The processes whose command line holds text.
std::vector<pid_t> processes_with(const std::string &text) {
  std::vector<pid_t> out;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent *e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string cmd = read_file(std::string("/proc/") + e->d_name + "/cmdline");
    for (char &ch : cmd) ch = ch == '\0' ? ' ' : ch;
    if (cmd.find(text) != std::string::npos) out.push_back(atoi(e->d_name));
  }
  closedir(proc);
  return out;
}

Row row(const std::string &figure, const std::string &unit, std::vector<double> v,
        const std::string &aim = "", const std::string &note = "") {
  Row r;
  r.group = "Fleet of 1,000 simulators";
  r.figure = figure;
  r.unit = unit;
  r.peer = "-";
  r.ours = std::move(v);
  r.lower_better = true;
  r.aim = aim;
  r.note = note;
  return r;
}

// ---- password guessers ----

// Guesses passwords on kInFlight TLS connections at a time, each a scripted
// device, a new one as soon as one is refused, as fast as the cloud lets it.
constexpr int kInFlight = 8;

void guess(std::string url, std::string ca, std::atomic<bool> *stop, std::atomic<long> *attempts) {
  cx_mgr mgr;
  cx_mgr_init(&mgr);
  std::vector<std::unique_ptr<vt::ScriptedDevice>> g(kInFlight);
  for (long n = 0; !*stop; n++) {
    for (auto &one : g) {
      if (one != nullptr && !one->closed()) continue;
      (*attempts)++;
      one = std::make_unique<vt::ScriptedDevice>(url, ca, "guess-" + std::to_string(n));
      one->connect(&mgr);
    }
    cx_mgr_poll(&mgr, 5);
  }
  cx_mgr_free(&mgr);
}

// Latency of GET /api/devices over a fresh connection, in ms: connect,
// request, the whole answer (the server closes after it).
double api_ms(const std::string &api, const std::string &token, std::string *body = nullptr) {
  int port = atoi(port_of(api).c_str());
  double t0 = now_s();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons((uint16_t) port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string req = "GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                    "\r\nConnection: close\r\n\r\n";
  bool ok = connect(fd, (sockaddr *) &sin, sizeof(sin)) == 0 &&
            send(fd, req.data(), req.size(), 0) == (ssize_t) req.size();
  // The answer ends where its Content-Length says (the server may keep
  // the connection).
  std::string got;
  char buf[4096];
  ssize_t n;
  size_t want = std::string::npos;
  while (ok && (want == std::string::npos || got.size() < want) &&
         (n = recv(fd, buf, sizeof(buf), 0)) > 0) {
    got.append(buf, (size_t) n);
    size_t head = got.find("\r\n\r\n"), cl = got.find("Content-Length: ");
    if (want == std::string::npos && head != std::string::npos && cl != std::string::npos && cl < head) {
      want = head + 4 + strtoul(got.c_str() + cl + 16, nullptr, 10);
    }
  }
  close(fd);
  ok = ok && got.compare(0, 12, "HTTP/1.1 200") == 0;
  if (body != nullptr) *body = got;
  return ok ? (now_s() - t0) * 1000 : -1;
}

// Asks the device list every 100 ms until all are online (or the time runs
// out): seconds taken; every answer's time is added to answers.
bool until_online(const std::string &dir, double t0, double limit_s, double *took,
                  std::vector<double> *answers) {
  std::string token = token_of(dir);
  while (now_s() - t0 < limit_s) {
    auto ep = endpoints(dir);
    std::string body;
    double ms = ep.count("api") ? api_ms(ep["api"], token, &body) : -1;
    if (ms >= 0) answers->push_back(ms);
    size_t online = 0;
    for (size_t p = body.find("\"online\":true"); p != std::string::npos;
         p = body.find("\"online\":true", p + 1)) {
      online++;
    }
    if (online == (size_t) kFleet) {
      *took = now_s() - t0;
      return true;
    }
    sleep_ms(100);
  }
  return false;
}

void bench_attack(const std::string &base, const std::string &cpus, int runs, Rows *rows) {
  std::string dir = base + "/guarded";
  int status = 0;
  for (int i = 1; i <= 40; i++) {  // as many listed as in the slow case reported
    run({BENCH_CLOUD, "add-device", "--data-dir", dir, "dev" + std::to_string(i)}, "", 30000, &status);
  }
  Proc cloud = start_cloud(dir, cpus, "0", "0", base + "/guarded.log");
  auto ep = endpoints(dir);
  std::string token = token_of(dir);
  std::vector<double> calm, attacked;
  std::atomic<long> attempts{0};
  cx_log_set("0");  // the guessers' refusals are expected
  double seconds = 0;
  for (int r = 0; r < runs && ep.size() == 4; r++) {
    std::vector<double> lat;
    for (int i = 0; i < 200; i++) lat.push_back(api_ms(ep["api"], token));
    calm.push_back(median(lat));
    std::atomic<bool> halt{false};
    std::vector<std::thread> guessers;
    double t0 = now_s();
    for (int i = 0; i < 4; i++) guessers.emplace_back(guess, ep["device"], ep["ca"], &halt, &attempts);
    sleep_ms(1000);
    lat.clear();
    for (int i = 0; i < 200; i++) lat.push_back(api_ms(ep["api"], token));
    attacked.push_back(median(lat));
    halt = true;
    for (std::thread &t : guessers) t.join();
    seconds += now_s() - t0;
  }
  stop(cloud);
  char note[96];
  snprintf(note, sizeof(note), "%.0f guesses/s from four clients, %d connections each", attempts / std::max(seconds, 1.0), kInFlight);
  rows->add(row("operator request (GET /api/devices, 40 listed), no guessing", "ms", calm));
  rows->add(row("operator request while 4 clients guess device passwords", "ms", attacked, "<= 100",
                note));
}

// Every CPU of ours but the server's ("1" or "1,2" or "1-2"), as a taskset
// list: the fleet's 1,000 processes run beside the cloud, not on its CPU.
std::string other_cpus(const std::string &server) {
  std::vector<bool> taken(CPU_SETSIZE, false);
  std::istringstream in(server);
  for (std::string part; std::getline(in, part, ',');) {
    int lo = atoi(part.c_str()), hi = lo;
    size_t dash = part.find('-');
    if (dash != std::string::npos) hi = atoi(part.c_str() + dash + 1);
    for (int c = lo; c <= hi && c >= 0 && c < CPU_SETSIZE; c++) taken[(size_t) c] = true;
  }
  cpu_set_t set;
  std::string list;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return "";
  for (int c = 0; c < CPU_SETSIZE; c++) {
    if (CPU_ISSET(c, &set) && !taken[(size_t) c]) list += (list.empty() ? "" : ",") + std::to_string(c);
  }
  return list;
}

}  // namespace

void bench_fleet(const std::string &cpus, int runs, Rows *rows) {
  const std::string load_cpus = other_cpus(cpus);
  if (std::string(BENCH_CLOUD).empty() || std::string(BENCH_SIM).empty()) {
    rows->fail("Fleet of 1,000 simulators", "velvo-cloud or velvo-sim is not built");
    return;
  }
  char tmpl[] = "/tmp/velvo-bench-fleet-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return;
  std::string base = tmpl, dir = base + "/cloud";
  Proc cloud = start_cloud(dir, cpus, "0", "0", base + "/cloud.log");
  auto ep = endpoints(dir);
  std::string problem = ep.size() == 4 ? "" : "the cloud did not start";
  long cloud_before = rss_bytes(cloud.pid);

  std::vector<double> online_s, back_s, per_link, sim_kb, idle_ms, busy_ms, bulk_s;
  Proc fleet;
  if (problem.empty()) {
    double t0 = now_s();
    fleet = spawn({BENCH_CLOUD, "fleet", std::to_string(kFleet), "--data-dir", dir, "--sim", BENCH_SIM},
                  load_cpus, false, false, base + "/fleet.log");
    double took = 0;
    if (!until_online(dir, t0, 300, &took, &busy_ms)) problem = "not all online after 300 s";
    online_s.push_back(took);
  }
  if (problem.empty()) {
    sleep_ms(2000);  // the devices' first answers (Sys.GetInfo) are in
    per_link.push_back((double) (rss_bytes(cloud.pid) - cloud_before) / kFleet);
    std::vector<pid_t> sims = processes_with(dir + "/fleet/");
    double pss = 0;
    for (pid_t p : sims) pss += (double) pss_bytes(p);
    if (!sims.empty()) sim_kb.push_back(pss / (double) sims.size() / 1024);
    for (int i = 0; i < std::max(runs, 5); i++) idle_ms.push_back(command_ms(dir, load_cpus));
    for (int i = 0; i < runs; i++) {
      int status = 0;
      double t0 = now_s();
      run({BENCH_CLOUD, "call", "--all", "Sys.GetInfo", "--data-dir", dir}, load_cpus, 120000, &status);
      if (status == 0) bulk_s.push_back(now_s() - t0);
    }
    // A restart on the same ports.
    std::string ws = port_of(ep["device"]), sntp = port_of(ep["sntp"]);
    stop(cloud, 10000);
    double t0 = now_s();
    cloud = start_cloud(dir, cpus, ws, sntp, base + "/cloud2.log");
    double took = 0;
    if (!until_online(dir, t0, 300, &took, &busy_ms)) problem = "not all back after 300 s";
    back_s.push_back(took);
  }
  if (fleet.pid > 0) {
    int status = 0;
    run({BENCH_CLOUD, "fleet", "stop", "--data-dir", dir}, "", 60000, &status);
    wait_for(fleet, 30000);
  }
  stop(cloud);
  rows->add(row("all online after the fleet starts", "s", online_s, "<= 60", problem));
  rows->add(row("all back after a cloud restart", "s", back_s, "<= 60"));
  rows->add(row("cloud memory per device link", "bytes", per_link));
  rows->add(row("simulator memory each (PSS)", "KiB", sim_kb));
  std::vector<double> p99;
  char note[96] = "";
  if (!busy_ms.empty()) {
    std::sort(busy_ms.begin(), busy_ms.end());
    p99.push_back(busy_ms[busy_ms.size() * 99 / 100]);
    snprintf(note, sizeof(note), "%zu answers, median %.1f ms, slowest %.0f ms", busy_ms.size(),
             busy_ms[busy_ms.size() / 2], busy_ms.back());
  }
  rows->add(row("device listing (API) while the fleet links (start, restart), 99th percentile",
                "ms", p99, "<= 100", note));
  rows->add(row("velvo-cloud devices (the command), idle", "ms", idle_ms, "<= 100"));
  rows->add(row("Sys.GetInfo to all 1,000 (call --all)", "s", bulk_s));
  bench_attack(base, cpus, runs, rows);
  std::string rm = "rm -rf '" + base + "'";
  if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", base.c_str());
}
