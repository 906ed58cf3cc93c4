// The agent's public calls from several application threads while the
// agent loop runs in this process, linked to a test cloud over TLS, and
// the cloud calls into the device at the same time. Every call must give
// its own result, and what each thread sent, stored, logged and set must
// arrive whole and in its thread's order. Under ThreadSanitizer (the
// VELVO_TSAN build) a call that skips the agent lock shows up here too.
#include <fcntl.h>
#include <ctype.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_cloud.h"
#include "velvo.h"

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 40;
// Longer than a stdio buffer: written in several pieces, so that only the
// agent lock keeps two such lines from interleaving.
const std::string kLong(20000, 'x');
constexpr int kLongRounds = 10;

// One application thread: what it found wrong, and what its event
// callback saw.
struct Worker {
  int id = 0;
  std::atomic<int> events{0};
  std::atomic<int> last_data{-1};
  std::vector<std::string> failures;  // written by its own thread only
  void check(bool ok, const std::string &what, int round) {
    if (!ok) failures.push_back(what + " in round " + std::to_string(round));
  }
};

void on_event(void *ev_data, void *userdata) {
  Worker *w = static_cast<Worker *>(userdata);
  w->events++;
  w->last_data = *static_cast<int *>(ev_data);
}

void short_calls(Worker *w) {
  const int t = w->id;
  const std::string key = "thread." + std::to_string(t), topic = "thread/" + std::to_string(t);
  VelvoRegisterEventHandler(VELVO_EVENT_USER + t, on_event, w);
  for (int i = 0; i < kRounds; i++) {
    w->check(VelvoNotify("Thread.Tick", "{%Q:%d,%Q:%d}", "t", t, "i", i) == 1, "VelvoNotify", i);
    w->check(VelvoStore(topic.c_str(), "%d", i) == 1, "VelvoStore", i);
    mlog(2, "worker", "t%d i%d", t, i);
    const std::string value = std::to_string(i);
    w->check(VelvoConfigSet(key.c_str(), value.c_str()) == 0, "VelvoConfigSet", i);
    char buf[16] = "";
    w->check(VelvoConfigGet(key.c_str(), buf, sizeof(buf)) == 0 && value == buf,
             "VelvoConfigGet", i);
    int data = i;
    w->check(VelvoTriggerEvent(VELVO_EVENT_USER + t, &data) == 1, "VelvoTriggerEvent", i);
    w->check(w->last_data == i, "event data", i);
    w->check(VelvoGetState() == VELVO_EVENT_CLOUD_CONNECTED, "VelvoGetState", i);
  }
}

void long_writes(Worker *w, std::atomic<int> *ready) {
  const std::string topic = "long/" + std::to_string(w->id);
  ready->fetch_add(1);
  while (*ready < kThreads) std::this_thread::yield();
  for (int i = 0; i < kLongRounds; i++) {
    w->check(VelvoStore(topic.c_str(), "%Q", kLong.c_str()) == 1, "long VelvoStore", i);
    mlog(2, "worker", "t%d %s", w->id, kLong.c_str());
  }
}

// Standard output goes nowhere while it lives (the device log copies
// every line there).
struct QuietStdout {
  int saved;
  QuietStdout() {
    fflush(stdout);
    saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~QuietStdout() {
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
};

// Runs fn on kThreads threads and reports what they found wrong.
template <class Fn>
void on_threads(Worker (&workers)[kThreads], Fn fn, bool quiet = false) {
  {
    std::unique_ptr<QuietStdout> q(quiet ? new QuietStdout : nullptr);
    std::vector<std::thread> threads;
    for (Worker &w : workers) threads.emplace_back([&fn, &w] { fn(&w); });
    for (std::thread &th : threads) th.join();
  }
  for (Worker &w : workers) {
    for (const std::string &f : w.failures) ADD_FAILURE() << "thread " << w.id << ": " << f;
    w.failures.clear();
  }
}

// The text of a device log line "YYYY-MM-DD hh:mm:ss worker: TEXT\r\n"
// read without its line feed; false when the line is not of that form.
bool worker_text(const std::string &line, std::string *text) {
  static const char shape[] = "dddd-dd-dd dd:dd:dd worker: ";
  const size_t n = sizeof(shape) - 1;
  if (line.size() < n + 1 || line.back() != '\r') return false;
  for (size_t i = 0; i < n; i++) {
    if (shape[i] == 'd' ? !isdigit((unsigned char) line[i]) : line[i] != shape[i]) return false;
  }
  *text = line.substr(n, line.size() - n - 1);
  return true;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Per thread, the rounds must come 0, 1, 2, ... in order and be complete.
class Sequences {
 public:
  void add(int t, int i, const std::string &where) {
    ASSERT_TRUE(t >= 0 && t < kThreads) << where;
    EXPECT_EQ(i, next_[t]++) << where;
  }
  void expect_complete(const char *what) const {
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(next_[t], kRounds) << what << ", thread " << t;
  }

 private:
  int next_[kThreads] = {};
};

TEST(Threads, PublicCallsFromSeveralThreadsWhileTheLoopRuns) {
  VT_REQUIRE_PROGRAM("openssl");
  vt::AgentInProcess agent;
  vt::TestCloud &cloud = agent.cloud;
  const vt::TempDir &data = agent.data;
  ASSERT_TRUE(agent.link("threads_test"));
  ASSERT_TRUE(vt::wait_until([] { return VelvoGetState() == VELVO_EVENT_CLOUD_CONNECTED; }));

  Worker workers[kThreads];
  for (int t = 0; t < kThreads; t++) workers[t].id = t;
  // Meanwhile the cloud sets an entry of its own and asks for the device's
  // information: both run in the agent loop, beside the threads' calls.
  const int kCloudCalls = 10;
  std::thread cloud_side([&] {
    for (int j = 0; j < kCloudCalls; j++) {
      std::string set = cloud.call(
          "Sys.Set", "{\"name\":\"cloud.k\",\"value\":\"" + std::to_string(j) + "\"}", 10000);
      EXPECT_EQ(vt::json_value(set, "$.result.result"), 0) << set;
      std::string info = cloud.call("Sys.GetInfo", "", 10000);
      EXPECT_EQ(vt::json_string(info, "$.result.app"), "threads_test") << info;
    }
  });
  on_threads(workers, short_calls);
  cloud_side.join();
  for (Worker &w : workers) EXPECT_EQ(w.events.load(), kRounds) << "thread " << w.id;

  Sequences notified, stored, logged;
  for (int n = 0; n < kThreads * kRounds; n++) {
    std::string f = cloud.wait_notification("Thread.Tick", 10000);
    ASSERT_FALSE(f.empty()) << "notification " << n << " missing";
    notified.add((int) vt::json_value(f, "$.params.t"), (int) vt::json_value(f, "$.params.i"), f);
  }
  notified.expect_complete("notifications");
  for (const std::string &r : lines_of(vt::read_file(data.file("velvo.unsent")))) {
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(r.c_str(), "thread/%d %d", &t, &i), 2) << r;
    stored.add(t, i, r);
  }
  stored.expect_complete("stored records");
  for (const std::string &line : lines_of(vt::read_file(data.file("velvo.log")))) {
    std::string text;
    int t = -1, i = -1, end = 0;
    ASSERT_TRUE(worker_text(line, &text) && sscanf(text.c_str(), "t%d i%d%n", &t, &i, &end) == 2 &&
                end == (int) text.size())
        << "torn log line: " << line;
    logged.add(t, i, line);
  }
  logged.expect_complete("log lines");
  for (int t = 0; t < kThreads; t++) {
    char buf[16] = "";
    std::string key = "thread." + std::to_string(t);
    EXPECT_EQ(VelvoConfigGet(key.c_str(), buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), std::to_string(kRounds - 1)) << key;
  }
  char buf[16] = "";
  EXPECT_EQ(VelvoConfigGet("cloud.k", buf, sizeof(buf)), 0);
  EXPECT_EQ(std::string(buf), std::to_string(kCloudCalls - 1));

  // Long records and log lines, all threads at once: each stays whole. The
  // files rotate meanwhile, so only the latest are still there.
  std::atomic<int> ready{0};
  on_threads(workers, [&ready](Worker *w) { long_writes(w, &ready); }, true);
  int long_records = 0;
  for (const char *file : {"velvo.unsent.old", "velvo.unsent"}) {
    for (const std::string &r : lines_of(vt::read_file(data.file(file)))) {
      if (r.compare(0, 5, "long/") != 0) continue;
      EXPECT_EQ(r.substr(6), " \"" + kLong + "\"") << "torn record: " << r.substr(0, 80);
      long_records++;
    }
  }
  EXPECT_GT(long_records, 0);
  for (const char *file : {"velvo.log.old", "velvo.log"}) {
    for (const std::string &line : lines_of(vt::read_file(data.file(file)))) {
      std::string text;
      bool whole = worker_text(line, &text);
      if (whole && text.find(" i") != std::string::npos) continue;  // a short line
      EXPECT_TRUE(whole && text.size() == 3 + kLong.size() && text.compare(3, kLong.size(), kLong) == 0)
          << "torn log line in " << file << ": " << line.substr(0, 80);
    }
  }
}

}  // namespace
