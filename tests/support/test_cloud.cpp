/*
 * Plays the cloud for a device under test: a thread of its own runs one event manager with a
 * WebSocket listener and an SNTP responder. Tests call in from another thread; work on a
 * connection is queued in tasks_ and run by loop(), while callbacks record links and frames under
 * mu_ and signal cv_ for the waiting methods. mu_ is not recursive, so it is released before
 * calling anything that locks it. The rest makes certificates, runs the simulator, reads JSON and
 * ties these together in fixtures.
 */
#include "test_cloud.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "tarn.h"
#include "velvo.h"

#ifndef VELVO_SIM_PATH
#error "VELVO_SIM_PATH must name the device simulator"
#endif

namespace vt {
namespace {

bool run(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// -nodes leaves the key file unencrypted, so openssl does not stop to ask for a passphrase.
const char kEcKey[] = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

std::string view(cx_str s) { return s.ptr != nullptr ? std::string(s.ptr, s.len) : ""; }

// {"id":N,"method":method,"params":params}, without params when empty.
std::string call_frame(int id, const std::string &method, const std::string &params) {
  std::string frame = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\"";
  if (!params.empty()) frame += ",\"params\":" + params;
  return frame + "}";
}

}  // namespace

// ---- Certificates ----

bool TestPki::make_ca() {
  // The ca.key written here signs the certificates of make_server(), so this has to succeed first.
  return run("openssl req -x509 " + std::string(kEcKey) + " -keyout " + dir_ + "/ca.key -out " +
             ca_file() + " -days 3 -subj '/CN=Velvo Test CA'");
}

// Clients compare the host they dialled with subjectAltName, so without with_ip a certificate for
// "localhost" does not match a connection to 127.0.0.1. The extensions travel in a file because
// openssl x509 -req does not copy them from the request by default.
bool TestPki::make_server(const std::string &name, bool with_ip) {
  std::string ext = dir_ + "/" + name + ".ext", csr = dir_ + "/" + name + ".csr";
  if (!write_file(ext, "basicConstraints=CA:FALSE\nsubjectAltName=DNS:" + name +
                           (with_ip ? ",IP:127.0.0.1" : "") + "\n")) {
    return false;
  }
  return run("openssl req " + std::string(kEcKey) + " -keyout " + key(name) + " -out " + csr +
             " -subj '/CN=" + name + "'") &&
         run("openssl x509 -req -in " + csr + " -CA " + ca_file() + " -CAkey " + dir_ +
             "/ca.key -CAcreateserial -days 3 -out " + cert(name) + " -extfile " + ext);
}

// ---- Cloud ----

TestCloud::~TestCloud() {
  // running_ is set only by a successful start(), so a cloud that never ran has no thread to join.
  // The join comes before cx_mgr_free() because the loop polls the manager until it sees stop_.
  if (running_) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    thread_.join();
    cx_mgr_free(&mgr_);
  }
}

// An empty cert selects plain ws instead of TLS. Port 0 lets the system pick free ports, so url()
// and sntp_url() are usable only after this succeeded.
bool TestCloud::start(const std::string &cert, const std::string &key) {
  tls_ = !cert.empty();
  cert_ = cert;
  key_ = key;
  cx_mgr_init(&mgr_);
  cx_connection *ws = cx_http_listen(&mgr_, "http://127.0.0.1:0", ws_cb, this);
  sntp_ = cx_listen(&mgr_, "udp://127.0.0.1:0", sntp_cb, this);
  if (ws == nullptr || sntp_ == nullptr) {
    cx_mgr_free(&mgr_);
    return false;
  }
  ws_port_ = cx_ntohs(ws->loc.port);
  sntp_port_ = cx_ntohs(sntp_->loc.port);
  running_ = true;
  // Everything the loop thread reads is set by now; from here on the manager belongs to that
  // thread.
  thread_ = std::thread([this] { loop(); });
  return true;
}

std::string TestCloud::url(const std::string &host) const {
  return std::string(tls_ ? "wss://" : "ws://") + host + ":" + std::to_string(ws_port_) +
         "/api/v2/rpc";
}

std::string TestCloud::sntp_url() const {
  return "udp://127.0.0.1:" + std::to_string(sntp_port_);
}

void TestCloud::loop() {
  for (;;) {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) break;
      // The tasks are swapped out and run without the lock, since some take mu_ themselves. Tasks
      // still queued when stop_ is seen are not run.
      tasks.swap(tasks_);
    }
    for (auto &t : tasks) t();
    cx_mgr_poll(&mgr_, 5);
  }
}

void TestCloud::post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mu_);
  tasks_.push_back(std::move(task));
}

// pred runs with mu_ held, so it reads the members directly and must not call a method that locks.
// It is checked at once and again after each notify.
template <class Pred>
bool TestCloud::wait_for(Pred pred, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
}

void TestCloud::ws_cb(cx_connection *c, int ev, void *ev_data, void *fn_data) {
  TestCloud *self = static_cast<TestCloud *>(fn_data);
  switch (ev) {
    case CX_EV_ACCEPT: {
      if (self->tls_) {
        cx_tls_opts opts;
        memset(&opts, 0, sizeof(opts));
        opts.cert = self->cert_.c_str();
        opts.certkey = self->key_.c_str();
        cx_tls_init(c, &opts);
      }
      std::lock_guard<std::mutex> lock(self->mu_);
      self->accepted_++;
      break;
    }
    case CX_EV_HTTP_MSG: {
      cx_http_message *hm = static_cast<cx_http_message *>(ev_data);
      {
        std::lock_guard<std::mutex> lock(self->mu_);
        self->uri_ = view(hm->uri);
        self->headers_.clear();
        for (const cx_http_header &h : hm->headers) {
          if (h.name.len == 0) break;
          self->headers_.emplace_back(view(h.name), view(h.value));
        }
      }
      if (cx_http_match_uri(hm, "/api/v2/rpc")) {
        cx_ws_upgrade(c, hm, nullptr);
      } else {
        cx_http_reply(c, 404, "", "not found\n");
      }
      break;
    }
    case CX_EV_WS_OPEN: {
      // The newest link becomes the current one, even if an older one is still open. Links are
      // numbered from 1, so link N has its record at link_log_[N - 1] and 0 can mean no link.
      self->link_ = c;
      std::lock_guard<std::mutex> lock(self->mu_);
      self->links_++;
      self->linked_ = true;
      LinkRecord rec;
      rec.number = self->links_;
      rec.opened_ms = steady_ms();
      self->link_log_.push_back(rec);
      self->link_ids_.emplace_back(c->id, self->links_);
      self->cv_.notify_all();
      break;
    }
    case CX_EV_WS_MSG: {
      cx_ws_message *wm = static_cast<cx_ws_message *>(ev_data);
      int link;
      {
        std::lock_guard<std::mutex> lock(self->mu_);
        link = self->link_of(c->id);
      }
      self->on_frame(view(wm->data), link);
      break;
    }
    case CX_EV_CLOSE: {
      std::lock_guard<std::mutex> lock(self->mu_);
      int link = self->link_of(c->id);
      if (link > 0) self->link_log_[(size_t) link - 1].closed_ms = steady_ms();
      // An older link may close after a newer one has opened; that must not mark the device as
      // unlinked.
      if (c == self->link_) {
        self->link_ = nullptr;
        self->linked_ = false;
        self->cv_.notify_all();
      }
      break;
    }
    default:
      break;
  }
}

// A numeric id with result or error makes a reply, a string method without id a notification; the
// rest, such as a request {"id":1,"method":"x"} from the device, only adds to other_frames.
// Replies go to replies_ for call() and, when send_call() made the id, to its record too.
void TestCloud::on_frame(const std::string &frame, int link) {
  const char *s = frame.c_str();
  int n = (int) frame.size();
  double id = 0;
  bool is_reply = tarn_get_number(s, n, "$.id", &id) &&
                  (tarn_find(s, n, "$.result", nullptr, nullptr) != 0 ||
                   tarn_find(s, n, "$.error", nullptr, nullptr) != 0);
  std::lock_guard<std::mutex> lock(mu_);
  LinkRecord *rec = link > 0 ? &link_log_[(size_t) link - 1] : nullptr;
  if (is_reply) {
    replies_.emplace_back((int) id, frame);
    if (CallRecord *call = find_call((int) id)) call->replies.emplace_back(link, frame);
  } else if (tarn_find(s, n, "$.method", nullptr, nullptr) == TARN_TOKEN_STRING &&
             tarn_find(s, n, "$.id", nullptr, nullptr) == 0) {
    notifications_.push_back(frame);
    if (rec != nullptr) rec->notifications++;
  } else if (rec != nullptr) {
    rec->other_frames++;
  }
  cv_.notify_all();
}

// The caller holds mu_. Gives 0 for a connection that never became a WebSocket, such as one
// answered with 404.
int TestCloud::link_of(unsigned long conn_id) const {
  for (const auto &l : link_ids_) {
    if (l.first == conn_id) return l.second;
  }
  return 0;
}

// The binary search needs call_log_ sorted by id, which holds because send_call() takes the id and
// appends the record under one lock. The caller holds mu_ and must not keep the pointer beyond it,
// as a later push_back may move the records.
TestCloud::CallRecord *TestCloud::find_call(int id) {
  auto it = std::lower_bound(call_log_.begin(), call_log_.end(), id,
                             [](const CallRecord &r, int v) { return r.id < v; });
  return it != call_log_.end() && it->id == id ? &*it : nullptr;
}

int64_t TestCloud::steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// NTP counts seconds from 1900, hence the offset added to Unix time, and fractions in units of
// 1/2^32 second: 1500 ms gives 2208988801 seconds and the fraction 0x80000000, both sent
// big-endian. A negative sntp_ms_ means the real clock. Runs on the loop thread, since it sends.
void TestCloud::answer_sntp(cx_connection *c, const cx_addr &to, const std::string &originate) {
  int64_t ms;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ms = sntp_ms_ >= 0 ? sntp_ms_ : (int64_t) cx_millis();
  }
  uint64_t secs = (uint64_t) (ms / 1000) + 2208988800ULL;
  uint64_t frac = ((uint64_t) (ms % 1000) << 32) / 1000;
  unsigned char reply[48] = {0x24, 1};  // version 4, server; stratum 1
  memcpy(reply + 24, originate.data(), std::min<size_t>(originate.size(), 8));
  for (int i = 0; i < 4; i++) {
    reply[40 + i] = (unsigned char) (secs >> (24 - 8 * i));
    reply[44 + i] = (unsigned char) (frac >> (24 - 8 * i));
  }
  // A later request may have changed the listener's peer address since this one came, so the reply
  // sets its own.
  c->rem = to;
  cx_send(c, reply, sizeof(reply));
}

void TestCloud::sntp_cb(cx_connection *c, int ev, void *, void *fn_data) {
  if (ev != CX_EV_READ) return;
  TestCloud *self = static_cast<TestCloud *>(fn_data);
  // The request's transmit time, echoed as the reply's originate time.
  std::string originate(reinterpret_cast<const char *>(c->recv.buf) + 40,
                        c->recv.len >= 48 ? 8 : 0);
  c->recv.len = 0;
  bool answer;
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    self->sntp_requests_++;
    self->sntp_last_ = c->rem;
    self->sntp_originate_ = originate;
    answer = !self->sntp_hold_ && self->sntp_drop_ == 0;
    if (self->sntp_drop_ > 0) self->sntp_drop_--;
    // A held request is only noted; a newer one takes its place, so releasing the hold answers the
    // last one alone.
    self->sntp_pending_ = self->sntp_hold_;
    self->cv_.notify_all();
  }
  if (answer) self->answer_sntp(c, c->rem, originate);
}

void TestCloud::sntp_time(int64_t unix_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  sntp_ms_ = unix_ms;
}

void TestCloud::sntp_hold(bool hold) {
  std::lock_guard<std::mutex> lock(mu_);
  sntp_hold_ = hold;
  if (!hold && sntp_pending_) {
    sntp_pending_ = false;
    cx_addr to = sntp_last_;
    std::string originate = sntp_originate_;
    // Sending belongs to the loop thread, so the answer becomes a task. It goes straight into
    // tasks_ because post() would lock mu_ a second time.
    tasks_.push_back([this, to, originate] { answer_sntp(sntp_, to, originate); });
  }
}

void TestCloud::sntp_drop(int count) {
  std::lock_guard<std::mutex> lock(mu_);
  sntp_drop_ = count;
}

int TestCloud::sntp_requests() const { return locked(sntp_requests_); }
int TestCloud::accepted() const { return locked(accepted_); }
int TestCloud::links() const { return locked(links_); }
bool TestCloud::linked() const { return locked(linked_); }

bool TestCloud::wait_links(int count, int timeout_ms) {
  return wait_for([&] { return links_ >= count && linked_; }, timeout_ms);
}

bool TestCloud::wait_unlinked(int timeout_ms) {
  return wait_for([&] { return !linked_; }, timeout_ms);
}

std::string TestCloud::header(const std::string &name) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto &h : headers_) {
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  }
  return "";
}

std::string TestCloud::request_uri() const {
  std::lock_guard<std::mutex> lock(mu_);
  return uri_;
}

bool TestCloud::send(const std::string &frame) {
  if (!linked()) return false;
  post([this, frame] {
    // The link may have gone between the check and this task, so true from send() means queued,
    // not sent.
    if (link_ != nullptr) cx_ws_send(link_, frame.data(), frame.size(), CX_WS_OP_TEXT);
  });
  return true;
}

// Gives "" at once when there is no link, and after timeout_ms when no reply with this id came;
// replies to other calls do not end the wait.
std::string TestCloud::call(const std::string &method, const std::string &params,
                            int timeout_ms) {
  int id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = next_id_++;
  }
  if (!send(call_frame(id, method, params))) return "";
  std::string reply;
  wait_for(
      [&] {
        for (const auto &r : replies_) {
          if (r.first == id) {
            reply = r.second;
            return true;
          }
        }
        return false;
      },
      timeout_ms);
  return reply;
}

// The search starts after the last notification returned, and those passed over are left behind:
// with a, b, c waiting, asking for c moves the mark to 3 and a is not found again. A time-out
// leaves the mark alone.
std::string TestCloud::wait_notification(const std::string &method, int timeout_ms) {
  std::string found;
  wait_for(
      [&] {
        for (size_t i = notifications_seen_; i < notifications_.size(); i++) {
          char name[128];
          const std::string &f = notifications_[i];
          if (tarn_get_string(f.c_str(), (int) f.size(), "$.method", name, sizeof(name)) > 0 &&
              method == name) {
            notifications_seen_ = i + 1;
            found = f;
            return true;
          }
        }
        return false;
      },
      timeout_ms);
  return found;
}

void TestCloud::close_link() { drop_link(Drop::kCloseFrame); }

// Unlike call(), does not wait and needs no link. The record is logged before the task is posted,
// so the task and an early reply both find it; its link stays 0 when there was none.
int TestCloud::send_call(const std::string &method, const std::string &params) {
  int id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = next_id_++;
    CallRecord rec;
    rec.id = id;
    rec.method = method;
    call_log_.push_back(rec);
  }
  std::string frame = call_frame(id, method, params);
  post([this, id, frame] {
    if (link_ != nullptr) cx_ws_send(link_, frame.data(), frame.size(), CX_WS_OP_TEXT);
    std::lock_guard<std::mutex> lock(mu_);
    CallRecord *rec = find_call(id);
    rec->link = link_ != nullptr ? link_of(link_->id) : 0;
    rec->sent_ms = steady_ms();
  });
  return id;
}

// Counts calls whose task has not run yet and unanswered calls of the current link. With links_ at
// 2, an unanswered call of link 1 adds nothing, as its answer was lost with that link.
int TestCloud::pending_calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!linked_) return 0;
  int n = 0;
  for (const CallRecord &r : call_log_) {
    n += r.sent_ms == 0 || (r.link == links_ && r.replies.empty());
  }
  return n;
}

void TestCloud::drop_link(Drop how) {
  post([this, how] {
    if (link_ == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      int link = link_of(link_->id);
      if (link > 0) link_log_[(size_t) link - 1].dropped_ms = steady_ms();
    }
    switch (how) {
      case Drop::kCloseFrame:
        cx_ws_send(link_, "", 0, CX_WS_OP_CLOSE);
        link_->is_draining = 1;
        break;
      case Drop::kReset: {
        struct linger lg = {1, 0};  // close() then resets the connection
        setsockopt(CX_FD(link_), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        link_->is_closing = 1;
        break;
      }
      case Drop::kEnd:
        link_->is_closing = 1;
        break;
    }
  });
}

std::vector<TestCloud::CallRecord> TestCloud::call_log() const { return locked(call_log_); }
std::vector<TestCloud::LinkRecord> TestCloud::link_log() const { return locked(link_log_); }

// ---- Device simulator ----

bool DeviceSim::start(const std::string &data_dir, const std::vector<std::string> &args,
                      const std::vector<std::string> &env) {
  // Whatever prefix_ holds comes first, so it becomes the program that is started, with the
  // simulator's command line as its arguments.
  std::vector<std::string> argv = prefix_;
  argv.insert(argv.end(), {VELVO_SIM_PATH, "--data-dir", data_dir});
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> all_env = {"TZ=UTC"};
  all_env.insert(all_env.end(), env.begin(), env.end());
  return proc_.start(argv, all_env, logdir_.file("sim.log"));
}

bool DeviceSim::input(const std::string &bytes, bool bytewise) {
  // Empty input gives step 0, but the loop is then not entered.
  size_t step = bytewise ? 1 : bytes.size();
  for (size_t off = 0; off < bytes.size(); off += step) {
    size_t n = std::min(step, bytes.size() - off);
    if (write(proc_.stdin_fd(), bytes.data() + off, n) != (ssize_t) n) return false;
  }
  return true;
}

bool DeviceSim::wait_output(const std::string &text, int timeout_ms) const {
  return wait_until([&] { return output().find(text) != std::string::npos; }, timeout_ms);
}

// The search moves on by one character, so overlapping matches count: "aa" is found twice in
// "aaa".
size_t DeviceSim::count(const std::string &text) const {
  std::string out = output();
  size_t n = 0;
  for (size_t pos = out.find(text); pos != std::string::npos; pos = out.find(text, pos + 1)) n++;
  return n;
}

std::vector<std::string> device_args(const TestCloud &cloud, const TestPki &pki) {
  return {"--url", cloud.url(), "--ca-file", pki.ca_file(), "--sntp", cloud.sntp_url()};
}

// ---- Reading replies ----

std::string json_string(const std::string &json, const std::string &path) {
  // A decoded string is no longer than its JSON text, so this size plus a terminator is enough.
  std::vector<char> buf(json.size() + 1);
  int n = tarn_get_string(json.c_str(), (int) json.size(), path.c_str(), buf.data(),
                          (int) buf.size());
  return n >= 0 ? std::string(buf.data(), (size_t) n) : "";
}

bool json_number(const std::string &json, const std::string &path, double *v) {
  return tarn_get_number(json.c_str(), (int) json.size(), path.c_str(), v) == 1;
}

namespace {

// Walks the container at path: member keys (unquoted) or element texts.
std::vector<std::string> members(const std::string &json, const std::string &path,
                                 bool keys) {
  const char *p = nullptr;
  int len = 0;
  std::vector<std::string> out;
  if (tarn_find(json.c_str(), (int) json.size(), path.c_str(), &p, &len) == 0) return out;
  int off = 0, koff, klen, voff, vlen, vtype;
  while ((off = tarn_next(p, len, off, &koff, &klen, &voff, &vlen, &vtype)) > 0) {
    if (keys) {
      // The key's offset and length include its quotes, which are cut off here; escapes stay as
      // written.
      out.push_back(std::string(p + koff + 1, (size_t) klen - 2));
    } else {
      // An element that cannot be read as a string gives "", so the positions still match the
      // array.
      out.push_back(json_string(std::string(p + voff, (size_t) vlen), "$"));
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> json_keys(const std::string &json, const std::string &path) {
  return members(json, path, true);
}

std::vector<std::string> json_strings(const std::string &json, const std::string &path) {
  return members(json, path, false);
}

// NAN equals nothing, so comparing a missing value with an expected number fails.
double json_value(const std::string &json, const std::string &path) {
  double v = 0;
  return json_number(json, path, &v) ? v : NAN;
}

bool json_is_true(const std::string &json, const std::string &path) {
  return tarn_find(json.c_str(), (int) json.size(), path.c_str(), nullptr, nullptr) ==
         TARN_TOKEN_TRUE;
}

// The newline put in front lets the first line match like the others. It also makes pos the start
// of the line in cfg_text: with the lines "a 1" and "bc 2", "bc" gives pos 4, and the value starts
// at 4 + 2 + 1 = 7.
std::string config_value(const std::string &cfg_text, const std::string &name) {
  size_t pos = ("\n" + cfg_text).find("\n" + name + " ");
  if (pos == std::string::npos) return "";
  size_t start = pos + name.size() + 1, end = cfg_text.find('\n', start);
  return cfg_text.substr(start, end - start);
}

// ---- Fixture ----

bool AgentInProcess::link(const char *app) {
  // The order matters: the certificates come before the cloud that serves them, the cloud before
  // its URLs are asked for, and the settings before VelvoInit().
  if (!pki.make_ca() || !pki.make_server("localhost") ||
      !cloud.start(pki.cert("localhost"), pki.key("localhost"))) {
    return false;
  }
  VelvoSimSetDataDir(data.path().c_str());
  VelvoSimSetCAFile(pki.ca_file().c_str());
  VelvoSimSetSntpServer(cloud.sntp_url().c_str());
  VelvoSetURL(cloud.url().c_str());
  VelvoInit(nullptr, "secret", app, "Jan 01 2024-00:00:00", "test");
  return cloud.wait_links(1, 15000);
}

TempDir *CloudTest::pki_dir_ = nullptr;
TestPki *CloudTest::pki_ = nullptr;

// The certificates are made once and shared by the suite's tests. On failure pki_ stays null, for
// SetUp() to report in each test.
void CloudTest::SetUpTestSuite() {
  pki_dir_ = new TempDir();
  pki_ = new TestPki(pki_dir_->path());
  if (!pki_->make_ca() || !pki_->make_server("localhost")) {
    delete pki_;
    pki_ = nullptr;
  }
}

void CloudTest::TearDownTestSuite() {
  delete pki_;
  pki_ = nullptr;
  delete pki_dir_;
  pki_dir_ = nullptr;
}

void CloudTest::SetUp() {
  VT_REQUIRE_PROGRAM("openssl");
  ASSERT_NE(pki_, nullptr) << "openssl could not make the test certificates";
  ASSERT_TRUE(cloud.start(pki_->cert("localhost"), pki_->key("localhost")));
}

void CloudTest::start_device(const std::vector<std::string> &args) {
  std::vector<std::string> all = device_args(cloud, *pki_);
  all.push_back("--password");
  all.push_back("secret");
  all.insert(all.end(), args.begin(), args.end());
  ASSERT_TRUE(sim.start(data.path(), all));
}

void CloudTest::start_linked(const std::vector<std::string> &args) {
  start_device(args);
  ASSERT_TRUE(cloud.wait_links(1, 8000)) << sim.output();
}

}  // namespace vt
