// Load and fault tests: one of our servers (HTTP with files and a
// WebSocket echo, a sink that never consumes what it receives, a TLS echo)
// runs on a loop thread of its own, while raw client sockets in the test
// thread and in prober threads behave well or badly. The server's handler
// books every connection, so a test can tell what the server did with each
// kind of client and that it ended every connection it had.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cx.h"
#include "testutil.h"

namespace soak {

// Entries of /proc/self/fd, without the one used to read the directory.
inline int open_fds() {
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  for (dirent *e; (e = readdir(d)) != nullptr;) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;
}

// Raises the soft descriptor limit to at least `want`; false when the hard
// limit does not allow it.
inline bool raise_fd_limit(rlim_t want) {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur >= want) return true;
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) return false;
  rl.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

inline uint64_t now_ms() { return cx_millis(); }

// --- Raw clients ---------------------------------------------------------------

inline sockaddr_in loopback(int port) {
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons((uint16_t) port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sin;
}

// A blocking socket connected to 127.0.0.1:port, or -1. rcvbuf > 0 shrinks
// the kernel's receive buffer first (a peer that never reads then holds
// little in the kernel). The client end is bound to 127.0.0.2, so that
// a thousand clients take no port on 127.0.0.1 from tests running beside.
inline int dial(int port, int rcvbuf = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  sockaddr_in from = loopback(0), sin = loopback(port);
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
  if (bind(fd, (sockaddr *) &from, sizeof(from)) == 0 &&
      connect(fd, (sockaddr *) &sin, sizeof(sin)) == 0)
    return fd;
  close(fd);
  return -1;
}

// The local port of a client socket: the server knows the client by it.
inline int local_port(int fd) {
  sockaddr_in sin = {};
  socklen_t len = sizeof(sin);
  getsockname(fd, (sockaddr *) &sin, &len);
  return ntohs(sin.sin_port);
}

inline bool send_all(int fd, const std::string &s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += (size_t) n;
  }
  return true;
}

// Closes with a reset instead of an orderly end.
inline void reset_close(int fd) {
  linger lg = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  close(fd);
}

// Reads what arrives within timeout_ms into *out until pred(*out) holds;
// false on time-out, end of stream or error.
template <class Pred>
bool read_until(int fd, std::string *out, Pred pred, int timeout_ms) {
  uint64_t end = now_ms() + (uint64_t) timeout_ms;
  while (!pred(*out)) {
    int64_t left = (int64_t) (end - now_ms());
    if (left <= 0) return false;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, (int) left) <= 0) continue;
    char buf[16384];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out->append(buf, (size_t) n);
  }
  return true;
}

// True when the server ends the connection (end of stream or reset) within
// timeout_ms; whatever it sends before is read and dropped.
inline bool closed_by_peer(int fd, int timeout_ms) {
  uint64_t end = now_ms() + (uint64_t) timeout_ms;
  for (;;) {
    int64_t left = (int64_t) (end - now_ms());
    if (left <= 0) return false;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, (int) left) <= 0) continue;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

// Bytes a complete HTTP response with a Content-Length takes at the start
// of s, or 0 while it is incomplete.
inline size_t response_len(const std::string &s) {
  size_t he = s.find("\r\n\r\n");
  if (he == std::string::npos) return 0;
  size_t cl = s.find("Content-Length: ");
  if (cl == std::string::npos || cl > he) return 0;
  size_t len = he + 4 + std::stoul(s.substr(cl + 16));
  return s.size() >= len ? len : 0;
}

struct Response {
  int status = 0;  // 0: none arrived in time
  std::string body;
};

// Reads one response from fd; bytes behind it stay in *pending.
inline Response read_response(int fd, std::string *pending, int timeout_ms = 10000) {
  Response r;
  if (!read_until(fd, pending, [](const std::string &s) { return response_len(s) > 0; },
                  timeout_ms))
    return r;
  size_t len = response_len(*pending), he = pending->find("\r\n\r\n");
  r.status = atoi(pending->c_str() + 9);
  r.body = pending->substr(he + 4, len - he - 4);
  pending->erase(0, len);
  return r;
}

inline std::string get_request(const std::string &uri) {
  return "GET " + uri + " HTTP/1.1\r\nHost: soak\r\n\r\n";
}

// The body /hello answers with, and a test pattern of n bytes.
inline std::string hello_body(const std::string &query) { return "hello " + query; }
inline std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char) ('a' + (i * 7 + i / 26) % 26);
  return s;
}

// --- The server ---------------------------------------------------------------

class Server {
 public:
  enum Kind {
    HTTP,  // /hello, /big?n=N, /files/... (root set by files_root), /ws echo
    SINK,  // reads and keeps everything: its receive buffer only grows
    TLS    // TLS echo; set tls_cert first
  };

  // What the handler books, read by the test thread with the lock held or
  // through the atomics.
  std::atomic<int> accepted{0}, closed{0}, open{0}, max_open{0}, requests{0}, cycles{0};
  std::map<std::string, int> errors;  // CX_EV_ERROR texts of accepted connections
  size_t max_recv = 0;                // largest receive buffer a SINK connection had
  std::string files_root;             // directory served under /files
  std::string tls_cert;               // PEM file with certificate and key

  // server_settings: as cx_mgr_server_settings sets them, else the device
  // defaults.
  explicit Server(bool server_settings = false) {
    cx_mgr_init(&mgr);
    if (server_settings) cx_mgr_server_settings(&mgr);
  }
  ~Server() {
    stop();
    for (Port *p : ports_) delete p;
  }

  // Opens a listener of this kind on a system-chosen port; returns the port
  // or 0. Call before start().
  int listen(Kind kind) {
    Port *p = new Port{this, kind};
    ports_.push_back(p);
    cx_connection *lsn = kind == HTTP ? cx_http_listen(&mgr, "http://127.0.0.1:0", handler, p)
                                      : cx_listen(&mgr, "tcp://127.0.0.1:0", handler, p);
    return lsn == nullptr ? 0 : cx_ntohs(lsn->loc.port);
  }

  // Runs poll cycles of at most wait_ms on the loop thread until stop().
  void start(int wait_ms = 20) {
    running_ = true;
    thread_ = std::thread([this, wait_ms] {
      while (running_) {
        while (wanting_ > 0) std::this_thread::yield();
        std::lock_guard<std::mutex> g(mu_);
        cx_mgr_poll(&mgr, wait_ms);
        cycles++;
      }
    });
  }

  // Ends the loop and every connection the server still has.
  void stop() {
    if (running_.exchange(false)) thread_.join();
    if (!freed_) {
      freed_ = true;
      cx_mgr_free(&mgr);
    }
  }

  // Runs f with the loop stopped between two cycles.
  template <class F>
  auto locked(F f) {
    wanting_++;
    std::lock_guard<std::mutex> g(mu_);
    wanting_--;
    return f();
  }

  int error_count(const std::string &text) {
    return locked([&] {
      auto it = errors.find(text);
      return it == errors.end() ? 0 : it->second;
    });
  }
  // A client connected to port once the server has accepted it. The
  // listener's backlog is three: clients that connect faster than the
  // server accepts are dropped by the kernel and retry a second later.
  int client(int port, int rcvbuf = 0) {
    int before = accepted;
    int fd = dial(port, rcvbuf);
    uint64_t end = now_ms() + 5000;
    while (fd >= 0 && accepted == before && now_ms() < end) usleep(100);
    return fd;
  }

  // The server's connection to the client at port, or null; call with
  // the lock held.
  cx_connection *peer(int port) {
    for (cx_connection *c = mgr.conns; c != nullptr; c = c->next)
      if (c->is_accepted && cx_ntohs(c->rem.port) == port) return c;
    return nullptr;
  }
  bool has_peer(int port) {
    return locked([&] { return peer(port) != nullptr; });
  }
  bool has_listeners(size_t n) {
    return locked([&] {
      size_t k = 0;
      for (cx_connection *c = mgr.conns; c != nullptr; c = c->next) k += c->is_listening;
      return k == n;
    });
  }

  cx_mgr mgr;

 private:
  struct Port {
    Server *s;
    Kind kind;
  };

  static void handler(cx_connection *c, int ev, void *ev_data, void *fn_data) {
    Port *p = static_cast<Port *>(fn_data);
    Server *s = p->s;
    if (c->is_listening) return;
    if (ev == CX_EV_ACCEPT) {
      s->accepted++;
      int now = ++s->open;
      for (int m = s->max_open; now > m && !s->max_open.compare_exchange_weak(m, now);) {
      }
      if (p->kind == TLS) {
        cx_tls_opts o = {};
        o.cert = s->tls_cert.c_str();
        cx_tls_init(c, &o);
      }
    } else if (ev == CX_EV_CLOSE) {
      s->closed++;
      s->open--;
    } else if (ev == CX_EV_ERROR) {
      s->errors[static_cast<const char *>(ev_data)]++;
    }
    switch (p->kind) {
      case HTTP: s->http(c, ev, ev_data); break;
      case SINK:
        if (ev == CX_EV_READ && c->recv.len > s->max_recv) s->max_recv = c->recv.len;
        break;
      case TLS:
        if (ev == CX_EV_READ) {
          cx_send(c, c->recv.buf, c->recv.len);
          cx_iobuf_del(&c->recv, 0, c->recv.len);
        }
        break;
    }
  }

  void http(cx_connection *c, int ev, void *ev_data) {
    if (ev == CX_EV_WS_MSG) {
      cx_ws_message *wm = static_cast<cx_ws_message *>(ev_data);
      cx_ws_send(c, wm->data.ptr, wm->data.len, wm->flags & 0x0f);
      return;
    }
    if (ev != CX_EV_HTTP_MSG) return;
    cx_http_message *hm = static_cast<cx_http_message *>(ev_data);
    requests++;
    std::string query(hm->query.ptr == nullptr ? "" : hm->query.ptr, hm->query.len);
    if (cx_http_match_uri(hm, "/hello")) {
      std::string body = hello_body(query);
      cx_http_reply(c, 200, nullptr, "%.*s", (int) body.size(), body.data());
    } else if (cx_http_match_uri(hm, "/big")) {
      std::string body = pattern(std::stoul(query.substr(2)));
      cx_http_reply(c, 200, nullptr, "%.*s", (int) body.size(), body.data());
    } else if (cx_http_match_uri(hm, "/ws")) {
      cx_ws_upgrade(c, hm, nullptr);
    } else if (cx_http_match_uri(hm, "/files/#")) {
      std::string root = "/files=" + files_root;
      cx_http_serve_opts o = {};
      o.root_dir = root.c_str();
      cx_http_serve_dir(c, hm, &o);
    } else {
      cx_http_reply(c, 404, nullptr, "no route\n");
    }
  }

  std::vector<Port *> ports_;
  std::thread thread_;
  std::mutex mu_;
  std::atomic<bool> running_{false};
  std::atomic<int> wanting_{0};
  bool freed_ = false;
};

// A well-behaved client in its own thread: one /hello request per fresh
// connection, again and again, checking every answer, until stopped.
class Prober {
 public:
  explicit Prober(int port) : port_(port) {
    thread_ = std::thread([this] {
      for (int i = 0; !stop_; i++) {
        uint64_t t0 = now_ms();
        bool ok = probe(i);
        uint64_t took = now_ms() - t0;
        (ok ? ok_ : failed_)++;
        if (took > max_ms_) max_ms_ = took;
        usleep(2000);
      }
    });
  }
  ~Prober() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int ok() const { return ok_; }
  int failed() const { return failed_; }
  uint64_t max_ms() const { return max_ms_; }

 private:
  bool probe(int i) {
    int fd = dial(port_);
    if (fd < 0) return false;
    std::string q = "probe=" + std::to_string(i), pending;
    bool ok = send_all(fd, get_request("/hello?" + q));
    Response r = read_response(fd, &pending, 5000);
    close(fd);
    return ok && r.status == 200 && r.body == hello_body(q);
  }

  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> ok_{0}, failed_{0};
  std::atomic<uint64_t> max_ms_{0};
  std::thread thread_;
};

// Every client kind below must leave the well-behaved clients served
// within this time, even under the sanitizers.
constexpr uint64_t kServedWithinMs = 2000;

// Stops a prober and checks that it was served every time, promptly.
inline void expect_served(Prober &good, int at_least) {
  good.finish();
  EXPECT_GE(good.ok(), at_least);
  EXPECT_EQ(good.failed(), 0);
  EXPECT_LT(good.max_ms(), kServedWithinMs);
}

// One server per test, with the device defaults and again with the
// server settings (the parameter). At the end the server has closed all
// it had, and the process holds the descriptors it held before the server
// started.
class SoakTest : public ::testing::TestWithParam<bool> {
 protected:
  // Opens a listener of this kind and starts the loop; the port.
  int serve(Server::Kind kind, int wait_ms = 20) {
    int port = s.listen(kind);
    EXPECT_NE(port, 0);
    s.start(wait_ms);
    return port;
  }
  // Writes the file served as /files/big.bin; its content.
  std::string big_file() {
    std::string content = pattern(8 << 20);
    EXPECT_TRUE(vt::write_file(files_.file("big.bin"), content));
    s.files_root = files_.path();
    return content;
  }
  void TearDown() override {
    EXPECT_TRUE(vt::wait_until([&] { return s.open == 0; }, 5000))
        << s.open << " connections still open";
    s.stop();
    EXPECT_EQ(s.accepted.load(), s.closed.load());
    EXPECT_EQ(open_fds(), baseline_);
  }

  vt::TempDir files_;
  int baseline_ = open_fds();
  Server s{GetParam()};
};

inline std::string settings_name(const ::testing::TestParamInfo<bool> &p) {
  return p.param ? "server" : "device";
}

}  // namespace soak
