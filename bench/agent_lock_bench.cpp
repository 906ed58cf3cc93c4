// How long the device program waits for the agent, and how fast what it
// sends reaches the cloud. The agent runs in this process, linked over a
// plain WebSocket to a small cloud on loopback (its own thread and event
// manager, an SNTP server for the device's clock). The agent thread and the
// calling thread run on different CPUs when there are two.
//
//   agent_lock_bench [CALLS [NOTIFICATIONS]]
//
// Prints one line per figure: "NAME p50 p99 worst" in milliseconds.
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_proc.h"
#include "sntp_server.h"
#include "velvo.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

void pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// The cloud side: accepts the device's WebSocket and stamps the arrival of
// each "Bench.Ping" notification by its number.
struct Cloud {
  cx_mgr mgr;
  cloud::SntpServer sntp;
  uint16_t ws_port = 0;
  std::atomic<bool> stop{false};
  std::vector<Clock::time_point> arrived;
  std::atomic<int> count{0};

  static void handler(cx_connection *c, int ev, void *ev_data, void *fn_data) {
    Cloud *self = static_cast<Cloud *>(fn_data);
    if (ev == CX_EV_HTTP_MSG) {
      cx_ws_upgrade(c, static_cast<cx_http_message *>(ev_data), nullptr);
    } else if (ev == CX_EV_WS_MSG) {
      auto now = Clock::now();
      cx_ws_message *wm = static_cast<cx_ws_message *>(ev_data);
      std::string frame(wm->data.ptr, wm->data.len);
      size_t p = frame.find("\"Bench.Ping\"");
      size_t q = frame.find("\"i\":");
      if (p == std::string::npos || q == std::string::npos) return;
      int i = atoi(frame.c_str() + q + 4);
      if (i >= 0 && i < (int) self->arrived.size()) {
        self->arrived[i] = now;
        self->count++;
      }
    }
  }
};

struct Figures {
  double p50, p99, worst;
};

Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {-1, -1, -1};
  return {v[v.size() / 2], v[v.size() * 99 / 100], v.back()};
}

void print(const char *name, const Figures &f) {
  printf("%s %.3f %.3f %.3f\n", name, f.p50, f.p99, f.worst);
}

}  // namespace

int main(int argc, char **argv) {
  int calls = argc > 1 ? atoi(argv[1]) : 10000;
  int notes = argc > 2 ? atoi(argv[2]) : 1000;
  char tmpl[] = "/tmp/velvo-lock-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = tmpl;

  Cloud cloud;
  cloud.arrived.resize(notes);
  cx_log_set("0");
  cx_mgr_init(&cloud.mgr);
  cx_connection *ws = cx_http_listen(&cloud.mgr, "http://127.0.0.1:0", Cloud::handler, &cloud);
  if (ws == nullptr || !cloud.sntp.start(&cloud.mgr, "127.0.0.1", 0)) {
    fprintf(stderr, "cannot listen on loopback\n");
    return 1;
  }
  cloud.ws_port = cx_ntohs(ws->loc.port);
  std::thread cloud_thread([&cloud] {
    while (!cloud.stop) cx_mgr_poll(&cloud.mgr, 50);
  });

  // Two CPUs of their own, leaving CPU 0 to the system where there are three.
  std::vector<int> cpus = bench::allowed_cpus();
  size_t first = cpus.size() >= 3 ? 1 : 0;
  bool apart = cpus.size() >= 2;
  if (apart) pin_to(cpus[first]);  // the agent thread inherits it
  std::string url = "ws://127.0.0.1:" + std::to_string(cloud.ws_port) + "/api/v2/rpc";
  std::string sntp = "udp://127.0.0.1:" + std::to_string(cloud.sntp.port());
  VelvoSimSetDataDir(dir.c_str());
  VelvoSimSetSntpServer(sntp.c_str());
  VelvoSetURL(url.c_str());
  VelvoInit(nullptr, "bench", "agent_lock_bench", "Jan 01 2024-00:00:00", "bench");
  if (apart) pin_to(cpus[first + 1]);
  auto t0 = Clock::now();
  while (VelvoGetState() != VELVO_EVENT_CLOUD_CONNECTED) {
    if (ms_since(t0, Clock::now()) > 20000) {
      fprintf(stderr, "the agent did not link to the cloud\n");
      return 1;
    }
    usleep(1000);
  }

  // Public calls while the loop sits in its poll wait.
  VelvoConfigSet("bench.k", "v");
  std::vector<double> waits;
  for (int i = 0; i < calls; i++) {
    char buf[8];
    auto a = Clock::now();
    if (i % 2 == 0) {
      VelvoConfigGet("bench.k", buf, sizeof(buf));
    } else {
      VelvoGetState();
    }
    waits.push_back(ms_since(a, Clock::now()));
  }
  print("call_wait", figures(waits));

  // VelvoNotify to its frame at the cloud, one at a time, each at a random
  // point of the loop's poll wait.
  std::vector<double> latency;
  std::vector<Clock::time_point> sent(notes);
  for (int i = 0; i < notes; i++) {
    usleep(1000 + rand() % 50000);
    sent[i] = Clock::now();
    if (VelvoNotify("Bench.Ping", "{%Q:%d}", "i", i) != 1) {
      fprintf(stderr, "notification %d not sent\n", i);
      return 1;
    }
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (cloud.count <= i && Clock::now() < deadline) std::this_thread::yield();
    if (cloud.count <= i) {
      fprintf(stderr, "notification %d did not arrive\n", i);
      return 1;
    }
    latency.push_back(ms_since(sent[i], cloud.arrived[i]));
  }
  print("notify_to_cloud", figures(latency));

  cloud.stop = true;
  cloud_thread.join();
  std::string rm = "rm -rf '" + dir + "'";
  if (system(rm.c_str()) != 0) return 1;
  fflush(stdout);
  _exit(0);  // the agent thread runs until the process ends
}
