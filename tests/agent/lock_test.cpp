// The agent lock against the agent loop on another CPU. A thread on a CPU
// of its own, woken when the loop lets go of the lock, loses the race to
// take it again to the loop unless the lock hands it over: public calls
// then waited for seconds. The agent thread inherits the CPU of the thread
// that starts it; the calling thread is pinned to a second CPU.
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"
#include "velvo.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr double kPollWaitMs = 50;  // the agent loop's poll wait
// One loop pass of an idle agent takes microseconds; this leaves room for a
// loaded machine and the sanitizer builds.
constexpr double kPassMs = 100;

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int i = 0; i < CPU_SETSIZE; i++) {
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  return cpus;
}

void pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(set), &set), 0);
}

// Starts the agent without a password (it never links) with its thread on
// the first allowed CPU, and pins the calling thread to the second. Returns
// false on a one-CPU machine, where nothing is pinned.
bool start_agent_apart(const std::string &dir) {
  std::vector<int> cpus = allowed_cpus();
  bool apart = cpus.size() >= 2;
  if (apart) pin_to(cpus[0]);
  VelvoSimSetDataDir(dir.c_str());
  VelvoSimSetSntpServer("udp://127.0.0.1:9");  // nothing answers there
  VelvoInit(nullptr, nullptr, "lock_test", "Jan 01 2024-00:00:00", "test");
  if (apart) pin_to(cpus[1]);
  return apart;
}

void on_user_event(void *, void *userdata) { ++*static_cast<int *>(userdata); }

TEST(AgentLock, CallsFromAnotherCpuWaitAtMostOnePollWaitAndOnePass) {
  vt::TempDir data;
  if (!start_agent_apart(data.path())) {
    printf("one CPU only: agent and caller share it\n");
  }
  ASSERT_EQ(VelvoConfigSet("lock.k", "v"), 0);
  int events = 0;
  VelvoRegisterEventHandler(VELVO_EVENT_USER, on_user_event, &events);

  // The agent loop waits in poll() most of the time, holding the lock.
  constexpr int kCalls = 1000;
  std::vector<double> waits;
  waits.reserve(kCalls);
  auto all = Clock::now();
  for (int i = 0; i < kCalls; i++) {
    // Starved calls would take minutes in all; what is measured by then tells.
    if (Clock::now() - all > std::chrono::seconds(20)) break;
    auto t0 = Clock::now();
    switch (i % 4) {
      case 0: {
        char buf[8] = "";
        EXPECT_EQ(VelvoConfigGet("lock.k", buf, sizeof(buf)), 0);
        break;
      }
      case 1: EXPECT_EQ(VelvoGetState(), VELVO_EVENT_NETWORK_CONNECTED); break;
      case 2: EXPECT_EQ(VelvoNotify("Lock.Test", "{%Q:%d}", "i", i), 0); break;  // no link
      case 3: EXPECT_EQ(VelvoTriggerEvent(VELVO_EVENT_USER, nullptr), 1); break;
    }
    waits.push_back(Ms(Clock::now() - t0).count());
  }
  double total = Ms(Clock::now() - all).count();
  const int made = (int) waits.size();
  ASSERT_GT(made, 0);
  std::sort(waits.begin(), waits.end());
  printf("%d calls: total %.1f ms, p99 %.3f ms, worst %.3f ms\n", made, total,
         waits[made * 99 / 100], waits.back());
  EXPECT_EQ(made, kCalls) << "the calls took over 20 s";
  EXPECT_EQ(events, made / 4);
  EXPECT_LE(waits.back(), kPollWaitMs + kPassMs);
  // A waiting caller cuts the loop's poll wait short, so calls do not each
  // wait for the rest of it (about 25 ms on average, 25 s in all).
  EXPECT_LT(total, kCalls * kPollWaitMs / 10);
}

// Returning from main runs the agent's at-exit handler, which takes the lock
// for good; it must get it while another thread keeps calling in.
TEST(AgentLock, ExitEndsTheProcessWhileAnotherThreadCallsIn) {
  vt::TempDir data;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<int> cpus = allowed_cpus();
    start_agent_apart(data.path());
    static std::atomic<int> calls{0};
    std::thread([] {
      for (;;) {
        char buf[8];
        VelvoConfigGet("nothing", buf, sizeof(buf));
        VelvoNotify("Busy", "%d", 1);
        calls++;
      }
    }).detach();
    if (cpus.size() >= 3) pin_to(cpus[2]);
    while (calls < 100) std::this_thread::yield();
    if (write(ready[1], "x", 1) != 1) _exit(1);
    exit(7);
  }
  close(ready[1]);
  // The child is about to call exit() once its busy thread got in 100 times.
  struct pollfd pfd = {ready[0], POLLIN, 0};
  char x;
  bool exiting = poll(&pfd, 1, 30000) == 1 && read(ready[0], &x, 1) == 1;
  close(ready[0]);
  int status = -1;
  auto deadline = Clock::now() + std::chrono::seconds(3);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "the process did not end within 3 s of exit()";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(exiting) << "the busy thread did not get in 100 times in 30 s";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
