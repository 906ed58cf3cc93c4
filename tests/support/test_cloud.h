// A cloud for tests of the device agent, all on loopback: a WebSocket
// server on "/api/v2/rpc" (over TLS with test certificates), an SNTP
// responder, and a device simulator run as a child process.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cx.h"
#include "testutil.h"

namespace vt {

// Certificates made with openssl in a directory: a test CA, and server
// certificates signed by it.
class TestPki {
 public:
  explicit TestPki(const std::string &dir) : dir_(dir) {}
  bool make_ca();  // ca.pem and ca.key
  // name.pem and name.key for CN and DNS name `name` (plus IP 127.0.0.1
  // when with_ip); true on success.
  bool make_server(const std::string &name, bool with_ip = true);
  std::string ca_file() const { return dir_ + "/ca.pem"; }
  std::string cert(const std::string &name) const { return dir_ + "/" + name + ".pem"; }
  std::string key(const std::string &name) const { return dir_ + "/" + name + ".key"; }

 private:
  std::string dir_;
};

// The cloud side. Runs its own event manager on a thread of its own; every
// call below may come from the test's thread.
class TestCloud {
 public:
  TestCloud() = default;
  ~TestCloud();
  TestCloud(const TestCloud &) = delete;
  TestCloud &operator=(const TestCloud &) = delete;

  // Listens on 127.0.0.1 (WebSocket over TLS with cert and key when they
  // are given, plain otherwise) and starts the SNTP responder.
  bool start(const std::string &cert = "", const std::string &key = "");
  // "wss://host:port/api/v2/rpc" ("ws://..." without TLS).
  std::string url(const std::string &host = "localhost") const;
  std::string sntp_url() const;  // "udp://127.0.0.1:port"

  // SNTP responder. Answers carry this time (default: the host's clock).
  void sntp_time(int64_t unix_ms);
  // While held, requests are counted and not answered; releasing answers
  // the latest one.
  void sntp_hold(bool hold);
  void sntp_drop(int count);  // the next count requests go unanswered
  int sntp_requests() const;

  // The device link.
  int accepted() const;  // TCP connections accepted on the WebSocket port
  int links() const;     // WebSocket links opened so far
  bool linked() const;   // a link is open now
  bool wait_links(int count, int timeout_ms = 5000);
  bool wait_unlinked(int timeout_ms = 5000);
  // Value of a header of the latest upgrade request ("" when absent).
  std::string header(const std::string &name) const;
  std::string request_uri() const;

  // Sends a frame to the device over the open link; false without one.
  bool send(const std::string &frame);
  // Sends {"id":N,"method":method,"params":params} (no params when empty)
  // and waits for the reply with that id: the whole frame, "" on time-out.
  std::string call(const std::string &method, const std::string &params = "",
                   int timeout_ms = 5000);
  // The first notification (a frame with "method" and no "id") of that
  // method not returned before; "" on time-out.
  std::string wait_notification(const std::string &method, int timeout_ms = 5000);
  // Closes the link from the cloud side with a WebSocket close frame.
  void close_link();

  // ---- Streams and faults ----
  // Sends {"id":N,"method":method,"params":params} without waiting and
  // returns N; the call is booked with the link it went out on.
  int send_call(const std::string &method, const std::string &params = "");
  // Calls still queued, and calls sent on the open link without a reply.
  int pending_calls() const;
  enum class Drop {
    kCloseFrame,  // a close frame, then the end once it is sent
    kEnd,         // the TCP end at once; queued frames are discarded
    kReset,       // a TCP reset
  };
  // Drops the open link from the cloud side.
  void drop_link(Drop how);
  // Links are numbered from 1 in the order they opened; 0 is no link.
  struct CallRecord {
    int id = 0;
    std::string method;
    int link = 0;         // the link it was sent on, 0 for none
    int64_t sent_ms = 0;  // steady_ms() when it was sent, 0 while queued
    std::vector<std::pair<int, std::string>> replies;  // link, frame
  };
  struct LinkRecord {
    int number = 0;
    int64_t opened_ms = 0;
    int64_t dropped_ms = -1;  // when drop_link() ended it
    int64_t closed_ms = -1;   // when it was gone, -1 while open
    int notifications = 0;
    int other_frames = 0;     // neither a reply nor a notification
  };
  std::vector<CallRecord> call_log() const;  // in the order of the ids
  std::vector<LinkRecord> link_log() const;
  static int64_t steady_ms();

 private:
  static void ws_cb(cx_connection *c, int ev, void *ev_data, void *fn_data);
  static void sntp_cb(cx_connection *c, int ev, void *ev_data, void *fn_data);
  void loop();
  void post(std::function<void()> task);  // runs on the cloud thread
  void on_frame(const std::string &frame, int link);
  int link_of(unsigned long conn_id) const;  // with mu_ held; 0 if none
  CallRecord *find_call(int id);             // with mu_ held
  void answer_sntp(cx_connection *c, const cx_addr &to, const std::string &originate);
  template <class Pred>
  bool wait_for(Pred pred, int timeout_ms) const;
  template <class T>
  T locked(const T &field) const {
    std::lock_guard<std::mutex> lock(mu_);
    return field;
  }

  cx_mgr mgr_{};
  std::thread thread_;
  bool running_ = false;
  bool tls_ = false;
  std::string cert_, key_;
  uint16_t ws_port_ = 0, sntp_port_ = 0;
  cx_connection *link_ = nullptr;  // cloud thread only
  cx_connection *sntp_ = nullptr;  // cloud thread only

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stop_ = false;
  std::vector<std::function<void()>> tasks_;
  int64_t sntp_ms_ = -1;
  bool sntp_hold_ = false;
  int sntp_drop_ = 0;
  int sntp_requests_ = 0;
  bool sntp_pending_ = false;
  cx_addr sntp_last_{};
  std::string sntp_originate_;
  int accepted_ = 0, links_ = 0;
  bool linked_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string uri_;
  int next_id_ = 1;
  std::vector<std::pair<int, std::string>> replies_;
  std::vector<std::string> notifications_;
  size_t notifications_seen_ = 0;
  std::vector<CallRecord> call_log_;  // calls sent with send_call
  std::vector<LinkRecord> link_log_;  // index: link number - 1
  std::vector<std::pair<unsigned long, int>> link_ids_;  // connection id, link
};

// The device simulator (velvo-sim) as a child process with its output in a
// file of its own.
class DeviceSim {
 public:
  // Starts it with --data-dir data_dir and the further arguments; env
  // entries are "NAME=value" (TZ=UTC is always set).
  bool start(const std::string &data_dir, const std::vector<std::string> &args,
             const std::vector<std::string> &env = {});
  std::string output() const { return proc_.output(); }
  // Writes bytes to its standard input (the device's console), one write
  // per byte as a serial line delivers them when bytewise.
  bool input(const std::string &bytes, bool bytewise = false);
  // Waits until the output contains text.
  bool wait_output(const std::string &text, int timeout_ms = 5000) const;
  size_t count(const std::string &text) const;  // occurrences in the output
  // Runs it through a launcher: argv becomes prefix, then the simulator's.
  void launcher(const std::vector<std::string> &prefix) { prefix_ = prefix; }
  pid_t pid() const { return proc_.pid(); }
  bool running() { return proc_.running(); }
  int wait_exit(int timeout_ms) { return proc_.wait(timeout_ms); }
  void kill(int sig) { proc_.kill(sig); }

 private:
  TempDir logdir_;
  Process proc_;
  std::vector<std::string> prefix_;
};

// Arguments that point a simulator at this cloud.
std::vector<std::string> device_args(const TestCloud &cloud, const TestPki &pki);

// Reading replies: the string or number at a path ("" / false when it is
// not one), the member names of an object in order, the strings of an array.
std::string json_string(const std::string &json, const std::string &path);
bool json_number(const std::string &json, const std::string &path, double *v);
std::vector<std::string> json_keys(const std::string &json, const std::string &path);
std::vector<std::string> json_strings(const std::string &json, const std::string &path);
double json_value(const std::string &json, const std::string &path);  // NaN if no number
bool json_is_true(const std::string &json, const std::string &path);
// The value of an entry in the text of a configuration file ("" if absent).
std::string config_value(const std::string &cfg_text, const std::string &name);

// The agent of this process (not a simulator) linked to a TLS cloud for
// "localhost"; certificates, cloud and data directory live as long as
// this. VelvoInit runs once per process: one of these per test program.
struct AgentInProcess {
  TempDir pki_dir, data;
  TestPki pki{pki_dir.path()};
  TestCloud cloud;
  // Makes the certificates, starts the cloud, points the agent at it, runs
  // VelvoInit with the password "secret" and the application name `app`
  // and waits for the link. Settings made before (event handlers,
  // VelvoSimSetFlashDelay) stay.
  bool link(const char *app);
};

// A test with a TLS cloud for "localhost" (certificates made once per
// suite), a temporary data directory and a simulator.
class CloudTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  // Starts the simulator on data with the cloud's arguments, the password
  // "secret" and the further arguments.
  void start_device(const std::vector<std::string> &args = {});
  // The same, then waits for the link.
  void start_linked(const std::vector<std::string> &args = {});
  std::string cfg() const { return data.file("velvo.cfg"); }

  static TempDir *pki_dir_;
  static TestPki *pki_;
  TestCloud cloud;
  TempDir data;
  DeviceSim sim;  // last: stopped first
};

}  // namespace vt
