// Hostile and broken peers against our servers over loopback: receive
// floods past the receive-buffer bound, WebSocket frames that claim more
// than it holds, TLS handshakes cut at every stage, and a process out
// of descriptors. The server must close the bad connection, go on serving
// the well-behaved clients, and end with no connection and no descriptor
// left.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cx.h"
#include "event_recorder.h"
#include "net_loop.h"
#include "peers/test_certs.h"
#include "soak_fixture.h"
#include "testutil.h"

namespace {

using soak::Prober;
using soak::Response;
using soak::Server;
using Fault = soak::SoakTest;

const char kMaxRecv[] = "max_recv_buf_size reached";
// A flooding peer is cut off once the server has worked through what the
// kernel buffered; a head that never ends is parsed again at every read,
// which takes seconds under the sanitizers.
constexpr int kCutOffMs = 30000;

// Bounds a blocking send to a server that stops reading.
void send_timeout(int fd, int ms) {
  timeval tv = {ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Sends junk until the server ends the connection; the bytes that went
// out, or -1 when the server still took data after `limit` bytes.
long flood(int fd, size_t limit) {
  send_timeout(fd, 5000);
  std::string junk(65536, 'a');
  size_t sent = 0;
  while (sent <= limit) {
    ssize_t n = send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
    if (n <= 0) return (long) sent;
    sent += (size_t) n;
  }
  return -1;
}

TEST_P(Fault, ReceiveFlood) {
  int sink = s.listen(Server::SINK);
  ASSERT_NE(sink, 0);
  int http = serve(Server::HTTP);
  Prober good(http);
  struct Case {
    const char *what;
    int port;
    std::string head;  // sent before the flood
  } cases[] = {
      {"a handler that never consumes", sink, ""},
      {"an HTTP head that never ends", http, "GET /hello HTTP/1.1\r\nX-Flood: "},
      {"an HTTP body larger than the bound",
       http, "POST /hello HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n"},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    int before = s.error_count(kMaxRecv);
    int fd = s.client(tc.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(soak::send_all(fd, tc.head));
    // The kernel's buffers take some bytes beyond the bound.
    long sent = flood(fd, 64 << 20);
    EXPECT_GE(sent, (long) CX_MAX_RECV_BUF_SIZE);
    EXPECT_TRUE(soak::closed_by_peer(fd, kCutOffMs));
    close(fd);
    EXPECT_TRUE(vt::wait_until([&] { return s.error_count(kMaxRecv) == before + 1; }));
  }
  EXPECT_EQ(s.locked([&] { return s.max_recv; }), (size_t) CX_MAX_RECV_BUF_SIZE);
  soak::expect_served(good, 1);
}

// --- WebSocket ------------------------------------------------------------------

const std::string kUpgrade =
    "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A masked client frame head with a 64-bit length field.
std::string frame_head(uint8_t b0, uint64_t len) {
  std::string h = {(char) b0, (char) (0x80 | 127)};
  for (int i = 7; i >= 0; i--) h += (char) (len >> (8 * i));
  return h + std::string("\x11\x22\x33\x44", 4);
}

std::string masked_text(const std::string &payload) {
  std::string f = {(char) 0x81, (char) (0x80 | payload.size())};
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(key, 4);
  for (size_t i = 0; i < payload.size(); i++) f += (char) (payload[i] ^ key[i % 4]);
  return f;
}

// A WebSocket client after the server's 101 answer, or -1.
int ws_open(Server &s, int port) {
  int fd = s.client(port);
  std::string got;
  if (fd >= 0 && soak::send_all(fd, kUpgrade) &&
      soak::read_until(fd, &got,
                       [](const std::string &b) { return b.find("\r\n\r\n") != std::string::npos; },
                       5000) &&
      got.compare(0, 12, "HTTP/1.1 101") == 0)
    return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// One text message through the echo: what came back (unmasked server
// frame, payload under 126 bytes).
std::string ws_echo(int fd, const std::string &text) {
  std::string got;
  if (!soak::send_all(fd, masked_text(text))) return "";
  size_t want = 2 + text.size();
  if (!soak::read_until(fd, &got, [&](const std::string &b) { return b.size() >= want; }, 5000) ||
      got[0] != (char) 0x81 || got[1] != (char) text.size())
    return "";
  return got.substr(2);
}

// A frame whose length cannot fit the receive buffer is refused as soon as
// its head is in: close status 1009, and the connection ends without a
// byte of payload sent.
TEST_P(Fault, WebSocketFrameClaimingAGigabyte) {
  const char kTooBig[] = "WS protocol error: frame too big";
  int port = serve(Server::HTTP);
  Prober good(port);
  int ws_good = ws_open(s, port);
  ASSERT_GE(ws_good, 0);
  ASSERT_EQ(ws_echo(ws_good, "before"), "before");

  const uint64_t lens[] = {CX_MAX_RECV_BUF_SIZE, 1ull << 30, (1ull << 30) + 1, (1ull << 63) - 1,
                          1ull << 63, ~0ull};
  for (uint64_t len : lens) {
    SCOPED_TRACE(len);
    int before = s.error_count(kTooBig);
    int fd = ws_open(s, port);
    ASSERT_GE(fd, 0);
    int cport = soak::local_port(fd);
    ASSERT_TRUE(soak::send_all(fd, frame_head(0x82, len)));
    std::string got;
    EXPECT_TRUE(soak::read_until(fd, &got, [](const std::string &b) { return b.size() >= 4; },
                                 kCutOffMs));
    EXPECT_EQ(got.substr(0, 4), std::string("\x88\x02\x03\xf1", 4));
    EXPECT_TRUE(soak::closed_by_peer(fd, kCutOffMs));
    EXPECT_TRUE(vt::wait_until([&] { return s.error_count(kTooBig) == before + 1; }));
    close(fd);
    EXPECT_TRUE(vt::wait_until([&] { return !s.has_peer(cport); }));
    EXPECT_EQ(ws_echo(ws_good, "after"), "after");
  }
  close(ws_good);
  soak::expect_served(good, 1);
}

// --- TLS --------------------------------------------------------------------------

vt::TestCerts &certs() {
  static vt::TestCerts c;
  return c;
}

// The ClientHello our own TLS client sends, caught by a plain listener.
std::string client_hello() {
  int lsn = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin = soak::loopback(0);
  socklen_t len = sizeof(sin);
  if (lsn < 0 || bind(lsn, (sockaddr *) &sin, len) != 0 || listen(lsn, 1) != 0 ||
      getsockname(lsn, (sockaddr *) &sin, &len) != 0) {
    if (lsn >= 0) close(lsn);
    return "";
  }
  cx_mgr mgr;
  cx_mgr_init(&mgr);
  std::string url = "tcp://127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
  cx_connect(&mgr, url.c_str(),
             [](cx_connection *c, int ev, void *, void *) {
               cx_tls_opts o = {};
               if (ev == CX_EV_CONNECT) cx_tls_init(c, &o);
             },
             nullptr);
  int fd = -1;
  std::string hello;
  vt::poll_until(&mgr, [&] {
    if (fd < 0) {
      pollfd p = {lsn, POLLIN, 0};
      if (poll(&p, 1, 0) == 1) fd = accept(lsn, nullptr, nullptr);
      return false;
    }
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) hello.append(buf, (size_t) n);
    // A whole record: 5 header bytes and the length they give.
    return hello.size() >= 5 &&
           hello.size() >= 5 + ((size_t) (uint8_t) hello[3] << 8 | (uint8_t) hello[4]);
  });
  cx_mgr_free(&mgr);
  if (fd >= 0) close(fd);
  close(lsn);
  return hello;
}

// Our own TLS client: connects, checks an echo, leaves. True when the echo
// came back.
bool tls_echo(int port, const std::string &text) {
  struct State {
    std::string text, got;
    bool closed = false;
  } st{text, "", false};
  cx_mgr mgr;
  cx_mgr_init(&mgr);
  std::string url = "tcp://127.0.0.1:" + std::to_string(port);
  cx_connect(&mgr, url.c_str(),
             [](cx_connection *c, int ev, void *ev_data, void *fn_data) {
               State *st = static_cast<State *>(fn_data);
               cx_tls_opts o = {};
               if (ev == CX_EV_CONNECT) cx_tls_init(c, &o);
               if (ev == CX_EV_CONNECT) cx_send(c, st->text.data(), st->text.size());
               if (ev == CX_EV_READ) {
                 const cx_str *s = static_cast<const cx_str *>(ev_data);
                 st->got.append(s->ptr, s->len);
                 cx_iobuf_del(&c->recv, 0, c->recv.len);
               }
               if (ev == CX_EV_CLOSE) st->closed = true;
             },
             &st);
  vt::poll_until(&mgr, [&] { return st.got.size() >= text.size() || st.closed; }, 10000);
  cx_mgr_free(&mgr);
  return st.got == text;
}

TEST_P(Fault, TlsHandshakeCut) {
  VT_REQUIRE_PROGRAM("openssl");
  ASSERT_TRUE(certs().make()) << certs().log();
  const std::string hello = client_hello();
  ASSERT_GT(hello.size(), 50u);
  ASSERT_EQ(hello[0], 0x16);  // a handshake record
  s.tls_cert = certs().path("srv_both.pem");
  int port = serve(Server::TLS);
  ASSERT_TRUE(tls_echo(port, "first"));

  enum After { GO, RESET, GARBAGE };
  struct Case {
    const char *what;
    std::string sent;
    bool await_reply;  // reads the server's first flight before going on
    After after;
  } cases[] = {
      {"connected, nothing sent", "", false, GO},
      {"a record header only", hello.substr(0, 5), false, GO},
      {"half a ClientHello", hello.substr(0, hello.size() / 2), false, GO},
      {"half a ClientHello, then a reset", hello.substr(0, hello.size() / 2), false, RESET},
      {"a ClientHello, gone before the key exchange", hello, true, GO},
      {"a ClientHello, reset before the key exchange", hello, true, RESET},
      {"a ClientHello, then garbage", hello, true, GARBAGE},
      {"plain HTTP instead of TLS", soak::get_request("/"), false, GARBAGE},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    int fd = s.client(port);
    ASSERT_GE(fd, 0);
    int cport = soak::local_port(fd);
    ASSERT_TRUE(vt::wait_until([&] { return s.has_peer(cport); }));
    ASSERT_TRUE(soak::send_all(fd, tc.sent));
    if (tc.await_reply) {
      std::string got;
      EXPECT_TRUE(soak::read_until(
          fd, &got, [](const std::string &b) { return b.size() >= 5 && b[0] == 0x16; }, 5000));
    }
    if (tc.after == GARBAGE) {
      soak::send_all(fd, std::string("\x17\x03\x03\x00\x05hello", 10));
      EXPECT_TRUE(soak::closed_by_peer(fd, 5000));  // the server gives up on its own
    }
    if (tc.after == RESET) {
      soak::reset_close(fd);
    } else {
      close(fd);
    }
    EXPECT_TRUE(vt::wait_until([&] { return !s.has_peer(cport); }));
    EXPECT_TRUE(tls_echo(port, tc.what));
  }
}

// --- Descriptors -------------------------------------------------------------------

// The lowest descriptor number not in use: with the soft limit set to it,
// the next socket or accept fails with EMFILE.
int lowest_free_fd() {
  int fd = dup(0);
  if (fd >= 0) close(fd);
  return fd;
}

TEST_P(Fault, DescriptorExhaustion) {
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  vt::LogCapture log("2");
  const int kWait = 20;
  int port = serve(Server::HTTP, kWait);
  // A client that is already connected keeps being served throughout.
  int regular = s.client(port);
  ASSERT_GE(regular, 0);
  std::string pending;
  ASSERT_TRUE(soak::send_all(regular, soak::get_request("/hello?n=0")));
  ASSERT_EQ(soak::read_response(regular, &pending).body, soak::hello_body("n=0"));

  // Clients wait in the backlog of a server that cannot accept them.
  std::vector<int> waiting;
  int accepted = s.locked([&] {
    for (int i = 0; i < 3; i++) waiting.push_back(soak::dial(port));
    rlimit low = saved;
    low.rlim_cur = (rlim_t) lowest_free_fd();
    setrlimit(RLIMIT_NOFILE, &low);
    return s.accepted.load();
  });
  for (int fd : waiting) ASSERT_GE(fd, 0);
  int cycles = s.cycles;
  const int kExhaustedMs = 500;
  for (int i = 1; i <= 3; i++) {
    usleep(kExhaustedMs / 3 * 1000);
    std::string q = "n=" + std::to_string(i);
    ASSERT_TRUE(soak::send_all(regular, soak::get_request("/hello?" + q)));
    EXPECT_EQ(soak::read_response(regular, &pending).body, soak::hello_body(q));
  }
  cycles = s.cycles - cycles;
  EXPECT_EQ(s.accepted.load(), accepted);
  EXPECT_GE(log.count("accept failed, errno 24"), 1u);
  // Idle but for the regular client, the loop waits in poll(): no spinning
  // on a listener that stays readable while accepts fail.
  EXPECT_LE(cycles, 4 * kExhaustedMs / kWait) << "poll cycles while out of descriptors";
  EXPECT_TRUE(s.has_listeners(1));

  // Descriptors free again: the waiting clients are accepted and served.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (size_t i = 0; i < waiting.size(); i++) {
    std::string q = "w=" + std::to_string(i), buf;
    ASSERT_TRUE(soak::send_all(waiting[i], soak::get_request("/hello?" + q)));
    Response r = soak::read_response(waiting[i], &buf, 5000);
    EXPECT_EQ(r.body, soak::hello_body(q)) << "waiting client " << i;
    close(waiting[i]);
  }
  close(regular);
  // The loop logs no more once the capture ends.
  EXPECT_TRUE(vt::wait_until([&] { return s.open == 0; }));
  s.stop();
}

INSTANTIATE_TEST_SUITE_P(Settings, Fault, ::testing::Bool(), soak::settings_name);

}  // namespace
