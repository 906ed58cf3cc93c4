// The cloud's device endpoint and operator API together, in this process:
// the cloud runs on a thread of its own, test devices are WebSocket
// clients over TLS on another, and the test speaks to the API as the
// command line does.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "api_client.h"
#include "console.h"
#include "data_dir.h"
#include "device_link.h"
#include "device_list.h"
#include "event_store.h"
#include "json_util.h"
#include "note.h"
#include "operator_api.h"
#include "pki.h"
#include "scripted_device.h"
#include "testutil.h"

// The wall clock as every part of this process reads it, stepped by an
// offset a test sets: a clock that jumps, without touching the host's.
std::atomic<int64_t> g_wall_step_ms{0};

extern "C" int clock_gettime(clockid_t id, struct timespec *ts) noexcept {
  if (syscall(SYS_clock_gettime, id, ts) != 0) return -1;
  int64_t step = g_wall_step_ms.load(std::memory_order_relaxed);
  if (id == CLOCK_REALTIME && step != 0) {
    int64_t ns = (int64_t) ts->tv_sec * 1000000000 + ts->tv_nsec + step * 1000000;
    ts->tv_sec = (time_t) (ns / 1000000000);
    ts->tv_nsec = (long) (ns % 1000000000);
  }
  return 0;
}

namespace {

// Runs an event manager on its own thread; work for it is posted.
class LoopThread {
 public:
  LoopThread() { cx_mgr_init(&mgr_); }
  ~LoopThread() { stop(); }
  void start() {
    thread_ = std::thread([this] {
      while (!stop_) {
        run_posted();
        double t0 = thread_cpu_ms();
        cx_mgr_poll(&mgr_, 5);
        double used = thread_cpu_ms() - t0;
        if (used > longest_cycle_ms_) longest_cycle_ms_ = used;
      }
      run_posted();
      cx_mgr_free(&mgr_);
    });
  }
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
  }
  void post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    posted_.push_back(std::move(fn));
  }
  cx_mgr *mgr() { return &mgr_; }
  // The most processor time one poll cycle took since the last call: how
  // long the loop was kept from everything else. Processor time, which
  // other load on the machine does not inflate.
  double longest_cycle_ms() { return longest_cycle_ms_.exchange(0); }

 private:
  static double thread_cpu_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double) ts.tv_sec * 1000 + (double) ts.tv_nsec / 1e6;
  }
  void run_posted() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard<std::mutex> lock(mu_);
      fns.swap(posted_);
    }
    for (auto &fn : fns) fn();
  }
  cx_mgr mgr_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<double> longest_cycle_ms_{0};
  std::mutex mu_;
  std::vector<std::function<void()>> posted_;
};

// The cloud as "serve" wires it, on 127.0.0.1 with system-chosen ports.
class TestCloud {
 public:
  explicit TestCloud(const std::string &dir)
      : devices_(dir + "/devices"),
        events_(""),
        links_(devices_, events_),
        api_("operator-token-for-tests", links_, events_),
        console_("operator-token-for-tests", links_, events_) {
    api_.set_console(&console_);
  }
  bool start(const std::string &dir) {
    std::string note, err, cert, key;
    if (!cloud::ensure_pki(dir, cloud::server_names({}), &note, &err) ||
        !cloud::read_file(dir + "/server.pem", &cert) ||
        !cloud::read_file(dir + "/server.key", &key) || !devices_.load(&err)) {
      return false;
    }
    events_.set_listener([this](const cloud::Event &) { api_.on_event(); });
    cx_mgr_server_settings(loop_.mgr());
    if (!links_.listen(loop_.mgr(), "127.0.0.1", 0, cert, key) || !api_.listen(loop_.mgr(), 0)) {
      return false;
    }
    cx_timer_add(loop_.mgr(), 50, CX_TIMER_REPEAT, tick, this);
    loop_.start();
    return true;
  }
  ~TestCloud() { loop_.stop(); }
  std::string device_url() const {
    return "wss://localhost:" + std::to_string(links_.port()) + "/api/v2/rpc";
  }
  cloud::ApiClient api(const std::string &token = "operator-token-for-tests") const {
    return cloud::ApiClient("http://127.0.0.1:" + std::to_string(api_.port()), token);
  }
  uint16_t api_port() const { return api_.port(); }
  uint16_t device_port() const { return links_.port(); }
  void set_device_max(long n) {
    std::atomic<bool> done{false};
    loop_.post([&] {
      links_.set_max_connections(n);
      done = true;
    });
    vt::wait_until([&] { return done.load(); });
  }
  void set_api_limits(uint64_t head_ms, uint64_t idle_ms, size_t max_conns) {
    std::atomic<bool> done{false};
    loop_.post([&] {
      api_.set_limits(head_ms, idle_ms, max_conns);
      done = true;
    });
    vt::wait_until([&] { return done.load(); });
  }
  double longest_cycle_ms() { return loop_.longest_cycle_ms(); }
  // Event requests the API holds open, read on the loop's thread.
  size_t waiting_requests() {
    std::promise<size_t> n;
    loop_.post([&] { n.set_value(api_.waiting()); });
    return n.get_future().get();
  }

 private:
  static void tick(void *arg) {
    TestCloud *self = static_cast<TestCloud *>(arg);
    self->links_.tick();
    self->api_.tick();
  }
  cloud::DeviceList devices_;
  cloud::EventStore events_;
  cloud::DeviceLinks links_;
  cloud::OperatorApi api_;
  cloud::Console console_;
  LoopThread loop_;  // last: stopped first
};

// The scripted device on a loop thread of its own, with answers keyed by
// the method the cloud calls: "Sys.GetInfo" returns kInfo or the info
// given (and is not recorded), "Echo" returns its params, "Fail" an error, "Silent" nothing,
// "WrongId" a reply with another id, "Notify" sends "State.Set" with its
// params before answering true, "Ask" sends a request of its own to the
// cloud, "Close" closes the link.
class TestDevice {
 public:
  using Call = vt::ScriptedDevice::Call;
  static constexpr const char *kInfo =
      "{\"fw_version\":\"1.2.15-test\",\"app\":\"tester\",\"id\":\"0011223344556677\","
      "\"uptime\":4200}";
  TestDevice(const std::string &url, const std::string &ca, const std::string &password,
             const std::string &info = kInfo)
      : info_(info), dev_(url, ca, password, [this](const Call &c) { return answer(c); }) {
    loop_.post([this] { dev_.connect(loop_.mgr()); });
    loop_.start();
  }
  bool wait_open(int ms = 5000) {
    return vt::wait_until([&] { return dev_.open(); }, ms);
  }
  bool wait_closed(int ms = 5000) {
    return vt::wait_until([&] { return dev_.closed(); }, ms);
  }
  bool opened_ever() const { return dev_.opened_ever(); }
  std::string response_head() { return dev_.response_head(); }
  // Every frame of the cloud but its Sys.GetInfo calls.
  std::vector<std::string> frames() {
    std::vector<std::string> all = dev_.frames(), out;
    for (const std::string &f : all) {
      if (cloud::json_string(f, "$.method") != "Sys.GetInfo") out.push_back(f);
    }
    return out;
  }
  // Sends a text frame of the device's own over the open link.
  void send_frame(const std::string &frame) {
    loop_.post([this, frame] { dev_.send(frame); });
  }

 private:
  std::vector<std::string> answer(const Call &c) {
    using D = vt::ScriptedDevice;
    if (c.method == "Sys.GetInfo") return {D::result(c, info_)};  // asked on every new link
    if (c.method == "Echo") return {D::result(c, c.params)};
    if (c.method == "Fail") return {D::error(c, 400, "bad")};
    if (c.method == "WrongId") return {"{\"id\":" + c.id + "000,\"result\":true}"};
    if (c.method == "Notify") return {D::notification("State.Set", c.params), D::result(c, "true")};
    if (c.method == "Ask") return {"{\"id\":77,\"method\":\"Cloud.Hello\"}", D::result(c, "true")};
    if (c.method == "Close") dev_.close();
    return {};
  }

  std::string info_;
  vt::ScriptedDevice dev_;
  LoopThread loop_;  // last: stopped first, its close events reach dev_
};

// A TCP connection from a loopback address of its own to 127.0.0.1:port,
// not blocking; -1 when no socket could be had.
int connect_from(const std::string &from, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof(on));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &a.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (sockaddr *) &a, sizeof(a)) != 0 ||
      (connect(fd, (sockaddr *) &to, sizeof(to)) != 0 && errno != EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Connections that never link, from 127.0.0.2 and up, so that limits per
// address can tell them from the device on 127.0.0.1 as they would tell a
// remote attacker from devices (on loopback all would share 127.0.0.1
// otherwise). Silent ones send nothing; talking ones send the first byte
// of a ClientHello and stall. Every one the cloud closes is opened again
// at once.
class Flood {
 public:
  Flood(uint16_t port, int n, int addresses, bool talk) {
    thread_ = std::thread([=, this] { run(port, n, addresses, talk); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  bool wait_connected(long n, int ms) {
    return vt::wait_until([&] { return connected_.load() >= n; }, ms);
  }
  long renewed() const { return renewed_; }

 private:
  void run(uint16_t port, int n, int addresses, bool talk) {
    std::vector<pollfd> fds((size_t) n);
    std::vector<bool> up((size_t) n, false);
    auto open_one = [&](size_t i) {
      fds[i].fd = connect_from("127.0.0." + std::to_string(2 + i % (size_t) addresses), port);
      fds[i].events = POLLOUT;
      up[i] = false;
    };
    for (size_t i = 0; i < fds.size(); i++) open_one(i);
    while (!stop_) {
      poll(fds.data(), fds.size(), 20);
      for (size_t i = 0; i < fds.size(); i++) {
        short re = fds[i].revents;
        if (fds[i].fd >= 0 && re == 0) continue;
        if (fds[i].fd >= 0 && !up[i] && re == POLLOUT) {
          up[i] = true;
          connected_++;
          fds[i].events = POLLIN;
          if (talk && send(fds[i].fd, "\x16", 1, MSG_NOSIGNAL) != 1) re = POLLERR;
          if (re == POLLOUT) continue;
        }
        if (fds[i].fd >= 0) {  // closed by the cloud (or refused): again
          close(fds[i].fd);
          renewed_++;
        }
        open_one(i);
      }
    }
    for (const pollfd &p : fds) {
      if (p.fd >= 0) close(p.fd);
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<long> connected_{0}, renewed_{0};
  std::thread thread_;
};

class CloudLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud::set_notes(false);
    std::string err;
    cloud::DeviceList list(dir.file("devices"));
    ASSERT_TRUE(list.add("dev1", "pass-one", &err)) << err;
    ASSERT_TRUE(list.add("dev2", "pass-two", &err)) << err;
    cloud_ = std::make_unique<TestCloud>(dir.path());
    ASSERT_TRUE(cloud_->start(dir.path()));
  }
  std::unique_ptr<TestDevice> device(const std::string &password,
                                     const std::string &info = TestDevice::kInfo) {
    return std::make_unique<TestDevice>(cloud_->device_url(), dir.file("ca.pem"), password, info);
  }
  // POSTs a call; returns the status and sets *body.
  int call(const std::string &name, const std::string &body_json, std::string *body) {
    cloud::ApiReply r = cloud_->api().post("/api/devices/" + name + "/call", body_json, 10000);
    *body = r.body;
    return r.status;
  }
  bool online(const std::string &name) {
    cloud::ApiReply r = cloud_->api().get("/api/devices");
    return r.body.find("{\"name\":\"" + name + "\",\"online\":true") != std::string::npos;
  }

  vt::TempDir dir;
  std::unique_ptr<TestCloud> cloud_;
};

TEST_F(CloudLinkTest, UnknownOrMissingPasswordGets401AndNoLink) {
  for (const char *password : {"pass-three", ""}) {
    auto dev = device(password);
    ASSERT_TRUE(dev->wait_closed()) << password;
    EXPECT_EQ(dev->response_head(), "HTTP/1.1 401 Unauthorized") << password;
    EXPECT_FALSE(dev->opened_ever());
  }
  EXPECT_FALSE(online("dev1"));
  EXPECT_FALSE(online("dev2"));
}

TEST(RefuseDelay, DoublesUpToItsCap) {
  using cloud::DeviceLinks;
  const struct {
    int failures;
    uint64_t ms;
  } cases[] = {{1, 50}, {2, 100}, {3, 200}, {6, 1600}, {7, 2000}, {1000, 2000}};
  for (const auto &c : cases) EXPECT_EQ(DeviceLinks::refuse_delay_ms(c.failures), c.ms) << c.failures;
}

TEST_F(CloudLinkTest, RefusedAttemptsWaitLongerEachTimeWhileTheCloudServesOthers) {
  std::vector<uint64_t> took;
  for (int i = 1; i <= 6; i++) {
    uint64_t t0 = cx_millis();
    auto dev = device("wrong-" + std::to_string(i));
    ASSERT_TRUE(dev->wait_closed(8000)) << i;
    EXPECT_EQ(dev->response_head(), "HTTP/1.1 401 Unauthorized") << i;
    took.push_back(cx_millis() - t0);
  }
  EXPECT_GE(took[5], cloud::DeviceLinks::refuse_delay_ms(6)) << "the sixth refusal came at once";
  EXPECT_GT(took[5], took[0]);

  // Under a stream of guesses a right password still links, and the
  // operator API answers.
  std::vector<std::unique_ptr<TestDevice>> guesses;
  for (int i = 0; i < 8; i++) guesses.push_back(device("guess-" + std::to_string(i)));
  auto good = device("pass-one");
  ASSERT_TRUE(good->wait_open());
  uint64_t t0 = cx_millis();
  EXPECT_EQ(cloud_->api().get("/api/devices").status, 200);
  EXPECT_LT(cx_millis() - t0, 1500u);
  for (auto &g : guesses) EXPECT_TRUE(g->wait_closed(8000));
  for (auto &g : guesses) EXPECT_FALSE(g->opened_ever());
}

// Thousands of connections that never link, renewed as fast as the cloud
// closes them, must not keep a device out: it links within 2 s. Silent
// ones, that never send their ClientHello, are closed after some 2 s.
TEST_F(CloudLinkTest, ADeviceLinksAtOnceWhileAFloodOfIdleConnectionsGoesOn) {
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  // The flood's ends and the cloud's, in this one process.
  int n = (int) std::min<rlim_t>(3000, (rl.rlim_cur - 200) / 2);
  ASSERT_GE(n, 500);

  int mute = connect_from("127.0.0.200", cloud_->device_port());
  ASSERT_GE(mute, 0);
  uint64_t t_mute = cx_millis();
  pollfd p = {mute, POLLIN, 0};
  ASSERT_TRUE(vt::wait_until([&] { return poll(&p, 1, 0) == 1; }, 15000));
  uint64_t took = cx_millis() - t_mute;
  EXPECT_GE(took, cloud::DeviceLinks::kHelloMs);
  EXPECT_LT(took, cloud::DeviceLinks::kHelloMs + 1500) << "a silent connection stayed";
  close(mute);

  const struct {
    const char *flood;
    bool talk;
    const char *password;
  } cases[] = {{"silent", false, "pass-one"}, {"talking, then stalled", true, "pass-two"}};
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.flood);
    Flood flood(cloud_->device_port(), n, 8, tc.talk);
    ASSERT_TRUE(flood.wait_connected(n, 20000));
    uint64_t t0 = cx_millis();
    auto dev = device(tc.password);
    ASSERT_TRUE(dev->wait_open(15000)) << "not linked in 15 s";
    EXPECT_LT(cx_millis() - t0, 2000u);
  }
}

// Bytes as a failure message can show them.
std::string shown(const std::string &s) {
  std::string out;
  char buf[8];
  for (unsigned char ch : s) {
    snprintf(buf, sizeof(buf), ch < 0x20 || ch >= 0x7f ? "<%02x>" : "%c", ch);
    out += buf;
  }
  return out;
}

// The cloud's own lines (stdout) while alive, read back.
class CapturedNotes {
 public:
  explicit CapturedNotes(const std::string &path) : path_(path) {
    fflush(stdout);
    saved_ = dup(1);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
    cloud::set_notes(true);
  }
  ~CapturedNotes() {
    cloud::set_notes(false);
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }
  std::string text() {
    fflush(stdout);
    std::string s;
    cloud::read_file(path_, &s);
    return s;
  }

 private:
  std::string path_;
  int saved_;
};

// Device and client text in the cloud's log comes with its control
// characters and stray bytes shown, not sent: no escape sequence reaches
// the terminal and no line is forged. What the cloud serves of it is valid
// UTF-8 JSON, with control characters (C1 too) and stray bytes as \u00NN.
TEST_F(CloudLinkTest, DeviceTextIsShownInTheLogAndServedAsValidJson) {
  std::string log, listing;
  cloud::ApiReply events;
  bool linked = false, listed = false, refused = false;
  {
    // Test results go to stdout too: they are checked once it is back.
    CapturedNotes notes(dir.file("notes"));
    auto dev = device("pass-one",
                      "{\"fw_version\":\"1.0\\u009b\",\"app\":\"raw\xff\",\"id\":\"\xc2\x9b" "2J\"}");
    linked = dev->wait_open();
    dev->send_frame("{\"method\":\"\\u001b[2J\\u001b[Hfake\\nline\",\"params\":{\"a\":\"\xc2\x9b\xff"
                    "\",\"b\":\"\xc3\xa9\xed\xa0\x80\"}}");
    vt::wait_until([&] {
      events = cloud_->api().get("/api/events?since=1&device=dev1&method=*");
      return events.body.find("\"method\"") != std::string::npos;
    });
    listed = vt::wait_until([&] {
      listing = cloud_->api().get("/api/devices").body;
      return listing.find("\"fw_version\":\"1.0") != std::string::npos;
    });
    // An operator socket refused for its origin: the origin's bytes in the log.
    int fd = connect_from("127.0.0.1", cloud_->api_port());
    pollfd p = {fd, POLLOUT, 0};
    std::string req = "GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://\x9b\xff" "evil\r\n"
                      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    refused = fd >= 0 && poll(&p, 1, 5000) == 1 &&
              send(fd, req.data(), req.size(), MSG_NOSIGNAL) == (ssize_t) req.size() &&
              vt::wait_until([&] { return notes.text().find("operator socket") != std::string::npos; });
    if (fd >= 0) close(fd);
    log = notes.text();
  }
  ASSERT_TRUE(linked);
  EXPECT_NE(events.body.find("\"method\":\"\\u001b[2J\\u001b[Hfake\\u000aline\","
                             "\"params\":{\"a\":\"\\u009b\\u00ff\",\"b\":\"\xc3\xa9\\u00ed\\u00a0\\u0080\"}"),
            std::string::npos)
      << shown(events.body);
  ASSERT_TRUE(listed);
  EXPECT_NE(listing.find("\"fw_version\":\"1.0\\u009b\",\"app\":\"raw\\u00ff\",\"id\":\"\\u009b2J\""),
            std::string::npos)
      << shown(listing);
  EXPECT_TRUE(refused);
  EXPECT_NE(log.find("dev1: \\x1b[2J\\x1b[Hfake\\nline {"), std::string::npos) << shown(log);
  EXPECT_NE(log.find("origin http://\\x9b\\xffevil"), std::string::npos) << shown(log);
  for (char bad : {'\x1b', '\x9b', '\xff'}) EXPECT_EQ(log.find(bad), std::string::npos);
  EXPECT_EQ(log.find("\nline"), std::string::npos) << shown(log);
}

// Waits until the server closed fd (or reset it); cx_millis() then, 0 if
// it stayed open for timeout_ms.
uint64_t closed_at(int fd, int timeout_ms) {
  uint64_t t0 = cx_millis();
  while (cx_millis() - t0 < (uint64_t) timeout_ms) {
    pollfd p = {fd, POLLIN, 0};
    char buf[4096];
    if (poll(&p, 1, 20) == 1 && recv(fd, buf, sizeof(buf), 0) <= 0) return cx_millis();
  }
  return 0;
}

// A head sent in part, a connection that sends nothing and one left idle
// after its answer are closed in time; and however many half-sent heads
// hold operator connections, with the descriptors running short, the API
// answers and the cloud says so once.
TEST_F(CloudLinkTest, HalfSentHeadsAndIdleConnectionsCannotKeepOperatorsOut) {
  cloud_->set_api_limits(300, 1000, 40);
  const std::string half = "GET /api/devices HTTP/1.1\r\nAuthoriz";
  const std::string whole =
      "GET /api/devices HTTP/1.1\r\nAuthorization: Bearer operator-token-for-tests\r\n\r\n";
  int part = connect_from("127.0.0.1", cloud_->api_port());
  int mute = connect_from("127.0.0.1", cloud_->api_port());
  int idle = connect_from("127.0.0.1", cloud_->api_port());
  ASSERT_TRUE(part >= 0 && mute >= 0 && idle >= 0);
  for (int fd : {part, idle}) {
    pollfd p = {fd, POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
  }
  ASSERT_EQ(send(part, half.data(), half.size(), MSG_NOSIGNAL), (ssize_t) half.size());
  ASSERT_EQ(send(idle, whole.data(), whole.size(), MSG_NOSIGNAL), (ssize_t) whole.size());
  uint64_t t0 = cx_millis();
  char buf[4096];
  pollfd p = {idle, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  ASSERT_GT(recv(idle, buf, sizeof(buf), 0), 0);  // the answer; then nothing
  uint64_t answered = cx_millis();
  uint64_t t_part = closed_at(part, 5000), t_mute = closed_at(mute, 5000);
  uint64_t t_idle = closed_at(idle, 5000);
  EXPECT_TRUE(t_part != 0 && t_mute != 0) << "a head stayed unfinished";
  EXPECT_LT(std::max(t_part, t_mute) - t0, 3000u);
  EXPECT_GE(t_idle - answered, 900u) << "an idle connection went before its time";
  EXPECT_LT(t_idle - answered, 3000u) << "an idle connection stayed";
  for (int fd : {part, mute, idle}) close(fd);

  // Descriptors for some 1,000 more connections, shared by the clients
  // here and the cloud's ends: 600 half-sent heads would take the cloud's
  // last ones if it kept them all. (It may hold a cycle's accepts, up to
  // 128, beyond its cap until the ones they replace have closed.)
  size_t open_now = 0;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) open_now += e.exists();
  struct rlimit rl, low;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  low = rl;
  low.rlim_cur = open_now + 1000;
  ASSERT_LE(low.rlim_cur, rl.rlim_max);
  std::vector<int> flood;
  std::string log;
  int status = 0;
  {
    CapturedNotes notes(dir.file("notes"));
    setrlimit(RLIMIT_NOFILE, &low);
    for (int i = 0; i < 600; i++) {
      int fd = connect_from("127.0.0.1", cloud_->api_port());
      if (fd < 0) continue;
      flood.push_back(fd);
      pollfd q = {fd, POLLOUT, 0};
      if (poll(&q, 1, 1000) == 1) send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    }
    status = cloud_->api().get("/api/devices").status;
    log = notes.text();
    for (int fd : flood) close(fd);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  EXPECT_EQ(flood.size(), 600u);
  EXPECT_EQ(status, 200);
  size_t notes_of_cap = 0;
  for (size_t at = log.find("operator connections open"); at != std::string::npos;
       at = log.find("operator connections open", at + 1)) {
    notes_of_cap++;
  }
  EXPECT_EQ(notes_of_cap, 1u) << log;
}

// At its share of the descriptors the device endpoint takes no more
// connections, says so once, and takes them again as others close: a
// device behind the silent ones links once they have been closed.
TEST_F(CloudLinkTest, TheDeviceEndpointWaitsAtItsShareOfDescriptors) {
  cloud_->set_device_max(20);
  std::vector<int> silent;
  std::string log;
  bool linked = false;
  uint64_t took = 0;
  {
    CapturedNotes notes(dir.file("notes"));
    for (int i = 0; i < 30; i++) {
      silent.push_back(connect_from("127.0.0." + std::to_string(2 + i % 4), cloud_->device_port()));
    }
    uint64_t t0 = cx_millis();
    auto dev = device("pass-one");
    linked = dev->wait_open(10000);
    took = cx_millis() - t0;
    log = notes.text();
  }
  for (int fd : silent) close(fd);
  EXPECT_TRUE(linked);
  // Not before the first silent ones went.
  EXPECT_GE(took, cloud::DeviceLinks::kHelloMs);
  size_t at = log.find("device connections open");
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find("device connections open", at + 1), std::string::npos) << log;
}

TEST_F(CloudLinkTest, CallsReachTheDeviceAndItsRepliesComeBack) {
  auto dev = device("pass-one");
  ASSERT_TRUE(dev->wait_open());
  ASSERT_TRUE(vt::wait_until([&] { return online("dev1"); }));
  EXPECT_FALSE(online("dev2"));

  std::string body;
  EXPECT_EQ(call("dev1", "{\"method\":\"Echo\",\"params\":{ \"a\" : [1, 2] }}", &body), 200);
  EXPECT_EQ(body, "{\"result\":{\"a\":[1,2]}}\n");
  ASSERT_EQ(dev->frames().size(), 1u);
  const std::string frame = dev->frames()[0];
  EXPECT_EQ(cloud::json_string(frame, "$.method"), "Echo");
  EXPECT_EQ(cloud::json_raw(frame, "$.params"), "{\"a\":[1,2]}");  // sent compact
  EXPECT_NE(cloud::json_raw(frame, "$.id"), "");

  EXPECT_EQ(call("dev1", "{\"method\":\"Fail\"}", &body), 200);
  EXPECT_EQ(body, "{\"error\":{\"code\":400,\"message\":\"bad\"}}\n");
  EXPECT_EQ(cloud::json_raw(dev->frames()[1], "$.params"), "");  // no params: none sent

  // The command line's view of the same.
  std::string result, err;
  EXPECT_FALSE(cloud::device_call(cloud_->api(), "dev1", "Fail", "", 5000, &result, &err));
  EXPECT_EQ(err, "Fail failed: 400 bad");
  EXPECT_TRUE(cloud::device_call(cloud_->api(), "dev1", "Echo", "[3]", 5000, &result, &err)) << err;
  EXPECT_EQ(result, "[3]");
}

TEST_F(CloudLinkTest, CallsThatCannotBeAnsweredFailWithTheirReason) {
  auto dev = device("pass-one");
  ASSERT_TRUE(dev->wait_open());
  ASSERT_TRUE(vt::wait_until([&] { return online("dev1"); }));
  struct Case {
    const char *device, *body;
    int status;
    const char *message;
  } cases[] = {
      {"dev1", "{\"method\":\"WrongId\",\"timeout\":300}", 504, "no reply from the device in time"},
      {"dev1", "{\"method\":\"Silent\",\"timeout\":300}", 504, "no reply from the device in time"},
      {"dev2", "{\"method\":\"Echo\"}", 409, "device offline"},
      {"dev9", "{\"method\":\"Echo\"}", 404, "unknown device"},
      {"dev1", "{\"params\":1}", 400, "body needs a \"method\" string"},
      {"dev1", "{\"method\":\"Echo\",\"params\":[1,}", 400, "the body is not valid JSON"},
      {"dev1", "{\"method\":\"Close\"}", 502, "device went offline"},
  };
  for (const Case &c : cases) {
    std::string body;
    EXPECT_EQ(call(c.device, c.body, &body), c.status) << c.body;
    EXPECT_EQ(cloud::json_string(body, "$.error.message"), c.message) << c.body;
  }
  EXPECT_TRUE(vt::wait_until([&] { return !online("dev1"); }));
}

TEST_F(CloudLinkTest, NotificationsAreKeptAndWakeWaitingRequests) {
  auto dev = device("pass-one");
  ASSERT_TRUE(dev->wait_open());
  ASSERT_TRUE(vt::wait_until([&] { return online("dev1"); }));
  cloud::ApiClient api = cloud_->api();
  std::vector<std::string> events;
  uint64_t next = 0;
  std::string err;
  ASSERT_TRUE(cloud::events_from_now(api, &next, &err)) << err;

  // A request that waits is answered when the notification arrives.
  std::vector<std::string> waited;
  uint64_t waited_next = 0;
  std::thread waiter([&] {
    std::string e;
    cloud::fetch_events(api, next, "dev1", "State.*", 8000, 10, &waited, &waited_next, &e);
  });
  // Only once the request is held does the notification test the wake-up.
  EXPECT_TRUE(vt::wait_until([&] { return cloud_->waiting_requests() == 1; }));
  uint64_t t0 = cx_millis();
  std::string body;
  EXPECT_EQ(call("dev1", "{\"method\":\"Notify\",\"params\":{\"ota\":{\"percent\":50}}}", &body),
            200);
  waiter.join();
  EXPECT_LT(cx_millis() - t0, 4000u);
  ASSERT_EQ(waited.size(), 1u);
  EXPECT_EQ(cloud::json_string(waited[0], "$.event"), "notification");
  EXPECT_EQ(cloud::json_raw(waited[0], "$.params"), "{\"ota\":{\"percent\":50}}");
  EXPECT_EQ(waited_next, next + 1);

  // Kept: by device and method, with the link's own events.
  ASSERT_TRUE(cloud::fetch_events(api, 1, "dev1", "", 0, 100, &events, &next, &err));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(cloud::json_string(events[0], "$.event"), "online");
  EXPECT_EQ(cloud::json_string(events[1], "$.method"), "State.Set");
  ASSERT_TRUE(cloud::fetch_events(api, 1, "dev2", "", 0, 100, &events, &next, &err));
  EXPECT_TRUE(events.empty());
  // A waiting request with nothing to show ends at its time with none.
  t0 = cx_millis();
  ASSERT_TRUE(cloud::fetch_events(api, next, "", "", 300, 100, &events, &next, &err));
  EXPECT_TRUE(events.empty());
  EXPECT_GE(cx_millis() - t0, 250u);
}

TEST_F(CloudLinkTest, DeviceRequestsGetMethodNotFound) {
  auto dev = device("pass-one");
  ASSERT_TRUE(dev->wait_open());
  std::string body;
  ASSERT_EQ(call("dev1", "{\"method\":\"Ask\"}", &body), 200);
  ASSERT_TRUE(vt::wait_until([&] { return dev->frames().size() >= 2; }));
  std::string answer = dev->frames()[1];
  EXPECT_EQ(cloud::json_raw(answer, "$.id"), "77");
  EXPECT_EQ(cloud::json_raw(answer, "$.error.code"), "-32601");
}

TEST_F(CloudLinkTest, OperatorTokenIsRequired) {
  for (const char *token : {"", "operator-token-for-test", "operator-token-for-tests!"}) {
    cloud::ApiReply r = cloud_->api(token).get("/api/devices");
    EXPECT_EQ(r.status, 401) << token;
    EXPECT_EQ(r.body.find("dev1"), std::string::npos);
  }
  EXPECT_EQ(cloud_->api().get("/api/devices").status, 200);
  EXPECT_EQ(cloud_->api().get("/api/nothing").status, 404);
}

TEST_F(CloudLinkTest, DeviceListingShowsWhatTheDeviceToldAndWhenItWasSeen) {
  auto device_json = [&](const std::string &name) {
    for (const std::string &d : cloud::json_elements(cloud_->api().get("/api/devices").body, "$.devices")) {
      if (cloud::json_string(d, "$.name") == name) return d;
    }
    return std::string();
  };
  std::string d = device_json("dev1");
  EXPECT_EQ(cloud::json_string(d, "$.state"), "offline") << d;
  EXPECT_EQ(cloud::json_raw(d, "$.last_seen"), "0");
  EXPECT_EQ(cloud::json_raw(d, "$.uptime"), "null");

  uint64_t t0 = cx_millis();
  auto dev = device("pass-one");
  ASSERT_TRUE(dev->wait_open());
  ASSERT_TRUE(vt::wait_until([&] {
    return cloud::json_string(device_json("dev1"), "$.fw_version") == "1.2.15-test";
  }));
  d = device_json("dev1");
  EXPECT_EQ(cloud::json_string(d, "$.state"), "online") << d;
  EXPECT_EQ(cloud::json_string(d, "$.app"), "tester");
  EXPECT_EQ(cloud::json_string(d, "$.id"), "0011223344556677");
  double uptime = 0, seen = 0;
  ASSERT_TRUE(cloud::json_number(d, "$.uptime", &uptime)) << d;
  EXPECT_GE(uptime, 4200);
  EXPECT_LT(uptime, 4200 + 60);
  ASSERT_TRUE(cloud::json_number(d, "$.last_seen", &seen));
  EXPECT_GE(seen, (double) t0);
  EXPECT_TRUE(cloud::json_string(device_json("dev2"), "$.fw_version").empty());

  // Offline: what it told is kept, its uptime no longer known.
  std::string body;
  call("dev1", "{\"method\":\"Close\"}", &body);
  ASSERT_TRUE(vt::wait_until([&] { return !online("dev1"); }));
  d = device_json("dev1");
  EXPECT_EQ(cloud::json_string(d, "$.state"), "offline") << d;
  EXPECT_EQ(cloud::json_string(d, "$.fw_version"), "1.2.15-test");
  EXPECT_EQ(cloud::json_raw(d, "$.uptime"), "null");
  double seen_after = 0;
  ASSERT_TRUE(cloud::json_number(d, "$.last_seen", &seen_after));
  EXPECT_GE(seen_after, seen);
}

TEST_F(CloudLinkTest, ANewLinkReplacesTheOldOne) {
  auto first = device("pass-one");
  ASSERT_TRUE(first->wait_open());
  auto second = device("pass-one");
  ASSERT_TRUE(second->wait_open());
  EXPECT_TRUE(first->wait_closed());
  std::string body;
  EXPECT_EQ(call("dev1", "{\"method\":\"Echo\",\"params\":1}", &body), 200);
  EXPECT_EQ(second->frames().size(), 1u);
  EXPECT_TRUE(first->frames().empty());
}

TEST_F(CloudLinkTest, ARemovedDeviceLosesItsLink) {
  auto dev = device("pass-two");
  ASSERT_TRUE(dev->wait_open());
  std::string err;
  cloud::DeviceList list(dir.file("devices"));
  ASSERT_TRUE(list.remove("dev2", &err)) << err;
  EXPECT_TRUE(dev->wait_closed(6000));
  auto again = device("pass-two");
  ASSERT_TRUE(again->wait_closed());
  EXPECT_EQ(again->response_head(), "HTTP/1.1 401 Unauthorized");
}

// A 2 MB frame that is no JSON: the cloud answers -32700 with the frame
// quoted, and printing that reply must cost time in proportion to it.
TEST_F(CloudLinkTest, AHugeFrameThatIsNoJsonBlocksTheLoopBriefly) {
  auto dev = device("pass-one");
  ASSERT_TRUE(dev->wait_open());
  std::string junk(2 * 1000 * 1000, 'x');
  for (size_t i = 0; i < junk.size(); i += 97) junk[i] = '"';  // escapes too
  cloud_->longest_cycle_ms();
  dev->send_frame(junk);
  ASSERT_TRUE(vt::wait_until([&] { return !dev->frames().empty(); }, 60000));
  double longest = cloud_->longest_cycle_ms();
  std::string reply = dev->frames()[0];
  EXPECT_EQ(cloud::json_raw(reply, "$.error.code"), "-32700");
  EXPECT_EQ(cloud::json_string(reply, "$.error.message"), junk);
  EXPECT_LT(longest, 100.0) << "ms of processor time in one cycle of the cloud's loop";
}

// Notifications larger than the store keeps are kept cut, and say so;
// the listing of them stays valid JSON.
TEST_F(CloudLinkTest, LargeNotificationsAreKeptCut) {
  auto dev = device("pass-one");
  ASSERT_TRUE(dev->wait_open());
  const size_t big = 1024 * 1024;
  std::string params = "\"" + std::string(big, 'n') + "\"";
  for (int i = 0; i < 20; i++) dev->send_frame("{\"method\":\"Big\",\"params\":" + params + "}");
  cloud::ApiClient api = cloud_->api();
  std::vector<std::string> events;
  uint64_t next = 0;
  std::string err;
  // The last one in (asked for alone, which stays cheap), then all.
  ASSERT_TRUE(vt::wait_until([&] {
    return cloud::fetch_events(api, 21, "dev1", "Big", 0, 1, &events, &next, &err) &&
           events.size() == 1;
  }, 30000)) << err;
  ASSERT_TRUE(cloud::fetch_events(api, 1, "dev1", "Big", 0, 100, &events, &next, &err)) << err;
  ASSERT_EQ(events.size(), 20u);
  for (const std::string &e : events) {
    EXPECT_EQ(cloud::json_raw(e, "$.cut"), "true");
    EXPECT_EQ(cloud::json_raw(e, "$.size"), std::to_string(big + 2));
    std::string kept;
    ASSERT_TRUE(cloud::json_string(e, "$.params", &kept));
    EXPECT_EQ(kept, params.substr(0, cloud::EventStore::kMaxParams));
  }
}

// Requests pipelined on one connection are answered in their order, also
// when the first waits (for events, or for a device) and the next does not.
TEST_F(CloudLinkTest, PipelinedOperatorRequestsAreAnsweredInOrder) {
  auto dev = device("pass-one");
  ASSERT_TRUE(dev->wait_open());
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(cloud_->api_port());
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, (sockaddr *) &sin, sizeof(sin)), 0);
  const std::string auth = "Authorization: Bearer operator-token-for-tests\r\n";
  const std::string body = "{\"method\":\"Echo\",\"params\":\"first\"}";
  std::string reqs = "GET /api/events?since=1000&wait=300 HTTP/1.1\r\n" + auth + "\r\n" +
                     "POST /api/devices/dev1/call HTTP/1.1\r\n" + auth +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
                     "GET /api/devices HTTP/1.1\r\n" + auth + "\r\n" +
                     "GET /api/devices HTTP/1.1\r\n\r\n";  // no token: 401, still in turn
  ASSERT_EQ(send(fd, reqs.data(), reqs.size(), 0), (ssize_t) reqs.size());
  std::string got;
  auto count = [&](const std::string &s) {
    size_t n = 0;
    for (size_t p = got.find(s); p != std::string::npos; p = got.find(s, p + 1)) n++;
    return n;
  };
  ASSERT_TRUE(vt::wait_until([&] {
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) got.append(buf, (size_t) n);
    return count("HTTP/1.1 ") == 4;
  })) << got;
  close(fd);
  size_t events = got.find("{\"next\":"), call = got.find("{\"result\":\"first\"}"),
         list = got.find("{\"devices\":"), refused = got.find("HTTP/1.1 401");
  ASSERT_NE(refused, std::string::npos) << got;
  EXPECT_LT(events, call) << got;
  EXPECT_LT(call, list) << got;
  EXPECT_LT(list, refused) << got;
}

// A wall clock stepped back or forward by two hours closes no link: the
// time-outs run on a clock that only moves forward.
TEST_F(CloudLinkTest, LinksOutliveAStepOfTheWallClock) {
  auto dev = device("pass-one");
  ASSERT_TRUE(dev->wait_open());
  ASSERT_TRUE(vt::wait_until([&] { return online("dev1"); }));
  for (int64_t step : {-2 * 3600 * 1000L, 2 * 3600 * 1000L}) {
    SCOPED_TRACE(step);
    g_wall_step_ms = step;
    EXPECT_FALSE(dev->wait_closed(1000));  // twenty ticks of the cloud
    std::string body;
    EXPECT_EQ(call("dev1", "{\"method\":\"Echo\",\"params\":1,\"timeout\":5000}", &body), 200);
    EXPECT_EQ(body, "{\"result\":1}\n");
  }
  g_wall_step_ms = 0;
}

}  // namespace
