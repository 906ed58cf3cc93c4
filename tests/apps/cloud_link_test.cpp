// The cloud's device endpoint and operator API together, in this process:
// the cloud runs on a thread of its own, test devices are WebSocket
// clients over TLS on another, and the test speaks to the API as the
// command line does.
#include <string.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "api_client.h"
#include "data_dir.h"
#include "device_link.h"
#include "device_list.h"
#include "event_store.h"
#include "json_util.h"
#include "note.h"
#include "operator_api.h"
#include "pki.h"
#include "testutil.h"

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
        cx_mgr_poll(&mgr_, 5);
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

 private:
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
        api_("operator-token-for-tests", links_, events_) {}
  bool start(const std::string &dir) {
    std::string note, err, cert, key;
    if (!cloud::ensure_pki(dir, cloud::server_names({}), &note, &err) ||
        !cloud::read_file(dir + "/server.pem", &cert) ||
        !cloud::read_file(dir + "/server.key", &key) || !devices_.load(&err)) {
      return false;
    }
    events_.set_listener([this](const cloud::Event &) { api_.on_event(); });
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
  LoopThread loop_;  // last: stopped first
};

// A device with scripted answers, keyed by the method the cloud calls:
// "Echo" returns its params, "Fail" an error, "Silent" nothing, "WrongId"
// a reply with another id, "Notify" sends "State.Set" with its params
// before answering true, "Ask" sends a request of its own to the cloud,
// "Close" closes the link.
class TestDevice {
 public:
  TestDevice(const std::string &url, const std::string &ca, const std::string &password)
      : url_(url), ca_(ca), password_(password) {
    loop_.post([this] {
      cx_ws_connect(loop_.mgr(), url_.c_str(), handler, this, "Authorization: Bearer %s\r\n",
                    password_.c_str());
    });
    loop_.start();
  }
  ~TestDevice() { loop_.stop(); }
  bool wait_open(int ms = 5000) {
    return vt::wait_until([&] { return open_.load(); }, ms);
  }
  bool wait_closed(int ms = 5000) {
    return vt::wait_until([&] { return closed_.load(); }, ms);
  }
  bool opened_ever() const { return opened_ever_; }
  std::string response_head() {
    std::lock_guard<std::mutex> lock(mu_);
    return head_;
  }
  std::vector<std::string> frames() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
  }

 private:
  static void handler(cx_connection *c, int ev, void *ev_data, void *fn_data) {
    TestDevice *self = static_cast<TestDevice *>(fn_data);
    if (ev == CX_EV_CONNECT) {
      cx_tls_opts opts;
      memset(&opts, 0, sizeof(opts));
      opts.ca = self->ca_.c_str();
      opts.srvname = cx_str_s("localhost");
      cx_tls_init(c, &opts);
    } else if (ev == CX_EV_READ && !c->is_websocket) {
      std::lock_guard<std::mutex> lock(self->mu_);
      std::string got((const char *) c->recv.buf, c->recv.len);
      if (self->head_.empty()) self->head_ = got.substr(0, got.find("\r\n"));
    } else if (ev == CX_EV_WS_OPEN) {
      self->open_ = true;
      self->opened_ever_ = true;
    } else if (ev == CX_EV_WS_MSG) {
      cx_ws_message *wm = static_cast<cx_ws_message *>(ev_data);
      self->answer(c, std::string(wm->data.ptr, wm->data.len));
    } else if (ev == CX_EV_CLOSE) {
      self->open_ = false;
      self->closed_ = true;
    }
  }

  void send(cx_connection *c, const std::string &frame) {
    cx_ws_send(c, frame.data(), frame.size(), CX_WS_OP_TEXT);
  }

  void answer(cx_connection *c, const std::string &frame) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      frames_.push_back(frame);
    }
    std::string method = cloud::json_string(frame, "$.method"), id = cloud::json_raw(frame, "$.id");
    std::string params = cloud::json_raw(frame, "$.params");
    if (method == "Echo") {
      send(c, "{\"id\":" + id + ",\"result\":" + (params.empty() ? "null" : params) + "}");
    } else if (method == "Fail") {
      send(c, "{\"id\":" + id + ",\"error\":{\"code\":400,\"message\":\"bad\"}}");
    } else if (method == "WrongId") {
      send(c, "{\"id\":" + id + "000,\"result\":true}");
    } else if (method == "Notify") {
      send(c, "{\"method\":\"State.Set\",\"params\":" + params + "}");
      send(c, "{\"id\":" + id + ",\"result\":true}");
    } else if (method == "Ask") {
      send(c, "{\"id\":77,\"method\":\"Cloud.Hello\"}");
      send(c, "{\"id\":" + id + ",\"result\":true}");
    } else if (method == "Close") {
      cx_ws_send(c, "", 0, CX_WS_OP_CLOSE);
      c->is_draining = 1;
    }
  }

  std::string url_, ca_, password_;
  std::mutex mu_;
  std::string head_;
  std::vector<std::string> frames_;
  std::atomic<bool> open_{false}, closed_{false}, opened_ever_{false};
  LoopThread loop_;  // last: stopped first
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
  std::unique_ptr<TestDevice> device(const std::string &password) {
    return std::make_unique<TestDevice>(cloud_->device_url(), dir.file("ca.pem"), password);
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
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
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

}  // namespace
