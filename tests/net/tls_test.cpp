// TLS layer: our client against openssl s_server, openssl s_client against
// our server, our two ends against each other, and the set-up failures.
#include <errno.h>
#include <mbedtls/debug.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "cx.h"
#include "event_recorder.h"
#include "peers/test_certs.h"
#include "testutil.h"

namespace {

// The operating system's random source, made to fail on request: the TLS
// layer must then fail the handshake instead of falling back.
bool g_fail_random = false;

}  // namespace

extern "C" ssize_t getrandom(void *buf, size_t len, unsigned int flags) {
  if (g_fail_random) {
    errno = ENOSYS;
    return -1;
  }
  return syscall(SYS_getrandom, buf, len, flags);
}

namespace {

vt::TestCerts &certs() {
  static vt::TestCerts c;
  return c;
}

#define REQUIRE_CERTS()                                                  \
  do {                                                                   \
    VT_REQUIRE_PROGRAM("openssl");                                       \
    ASSERT_TRUE(certs().make()) << "certificate generation failed:\n" << certs().log(); \
  } while (0)

const std::string kBadKey = "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n";

class TlsTest : public vt::NetTest {
 protected:
  // Options applied by the handler: to clients on CX_EV_CONNECT, to
  // accepted connections on CX_EV_ACCEPT.
  cx_tls_opts client_opts{};
  cx_tls_opts server_opts{};
  bool client_tls = true;
  bool server_tls = true;
  std::string echo_prefix;  // accepted connections echo what they read
  int peers = 0;            // programs started, for fresh log names
  vt::TempDir tmp;

  TlsTest() {
    on = [this](cx_connection *c, int ev, void *ev_data) {
      if (ev == CX_EV_CONNECT && client_tls) cx_tls_init(c, &client_opts);
      if (ev == CX_EV_ACCEPT && server_tls) cx_tls_init(c, &server_opts);
      if (ev == CX_EV_READ && c->is_accepted && !echo_prefix.empty()) {
        const cx_str *s = static_cast<const cx_str *>(ev_data);
        std::string reply = echo_prefix + std::string(s->ptr, s->len);
        cx_send(c, reply.data(), reply.size());
      }
    };
  }

  static cx_str view(const char *s) { return cx_str_s(s); }

  // Starts a program that prints `ready` once it listens.
  bool start_peer(vt::Process &p, const std::vector<std::string> &argv, const char *ready) {
    std::string log = tmp.file("peer" + std::to_string(++peers) + ".log");
    if (!p.start(argv, {}, log)) return false;
    return vt::wait_until([&] { return vt::read_file(log).find(ready) != std::string::npos; },
                          10000);
  }

  bool handshake_done(unsigned long id) {
    cx_connection *c = find(id);
    return c != nullptr && c->is_tls && !c->is_tls_hs;
  }
  bool closed(unsigned long id) { return count(id, CX_EV_CLOSE) > 0; }
  std::string error_of(unsigned long id) {
    const vt::Event *e = first(id, CX_EV_ERROR);
    return e == nullptr ? "" : e->data;
  }
};

TEST_F(TlsTest, ClientAgainstOpensslServer) {
  REQUIRE_CERTS();
  std::string ca_text = certs().pem("ca.pem"), other_ca = certs().pem("other_ca.pem");
  std::string ca_file = certs().path("ca.pem");
  struct Case {
    const char *what;
    const char *cert;   // server certificate (key beside it, same stem)
    bool sni_switch;    // serve srv.pem only to clients that send "localhost"
    const char *ca;
    const char *srvname;
    bool ok;
  } cases[] = {
      {"self-signed, no verification", "self", false, "*", "", true},
      // The default certificate is untrusted: success proves the name was sent.
      {"CA-signed, right name", "self", true, ca_text.c_str(), "localhost", true},
      {"CA-signed, wrong name", "srv", false, ca_file.c_str(), "wrong.example", false},
      {"untrusted CA", "srv", false, other_ca.c_str(), "localhost", false},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    int port = vt::free_port();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept",
                                     "127.0.0.1:" + std::to_string(port), "-rev",
                                     "-cert", certs().path(std::string(tc.cert) + ".pem"),
                                     "-key", certs().path(std::string(tc.cert) + ".key")};
    if (tc.sni_switch) {
      for (const char *a : {"-servername", "localhost", "-servername_fatal"}) argv.push_back(a);
      argv.push_back("-cert2");
      argv.push_back(certs().path("srv.pem"));
      argv.push_back("-key2");
      argv.push_back(certs().path("srv.key"));
    }
    vt::Process server;
    ASSERT_TRUE(start_peer(server, argv, "ACCEPT")) << server.output();
    client_opts = {};
    client_opts.ca = tc.ca;
    client_opts.srvname = view(tc.srvname);
    cx_connection *c = connect("tcp://127.0.0.1:" + std::to_string(port));
    ASSERT_NE(c, nullptr);
    unsigned long id = c->id;
    ASSERT_TRUE(poll_until([&] { return handshake_done(id) || closed(id); }, 10000));
    if (tc.ok) {
      ASSERT_TRUE(handshake_done(id)) << error_of(id);
      cx_send(c, "hello tls\n", 10);
      EXPECT_TRUE(poll_until([&] { return received(id) == "slt olleh\n"; }, 10000))
          << received(id);
      c->is_closing = 1;
      poll();
    } else {
      EXPECT_EQ(error_of(id), "TLS handshake: -0x2700");  // certificate verification failed
      EXPECT_TRUE(received(id).empty());
    }
    EXPECT_TRUE(closed(id));
  }
}

TEST_F(TlsTest, ServerAgainstOpensslClient) {
  REQUIRE_CERTS();
  std::string cert_text = certs().pem("srv.pem"), key_text = certs().pem("srv.key");
  std::string both = certs().path("srv_both.pem"), cert = certs().path("srv.pem"),
              key = certs().path("srv.key");
  struct Case {
    const char *what;
    const char *cert;
    const char *certkey;
  } cases[] = {
      {"certificate and key in one file", both.c_str(), nullptr},
      {"certificate and key in two files", cert.c_str(), key.c_str()},
      {"PEM text in memory", cert_text.c_str(), key_text.c_str()},
  };
  client_tls = false;
  echo_prefix = "echo:";
  cx_connection *lsn = listen("tcp://127.0.0.1:0");
  ASSERT_NE(lsn, nullptr);
  std::string addr = "127.0.0.1:" + std::to_string(cx_ntohs(lsn->loc.port));
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    server_opts = {};
    server_opts.cert = tc.cert;
    server_opts.certkey = tc.certkey;
    vt::Process client;
    std::string log = tmp.file("s_client" + std::to_string(++peers) + ".log");
    // The client insists on a certificate that chains to the CA and names
    // localhost; the echo comes back only through a verified session.
    ASSERT_TRUE(client.start({"openssl", "s_client", "-connect", addr, "-CAfile",
                              certs().path("ca.pem"), "-verify_return_error",
                              "-verify_hostname", "localhost", "-servername", "localhost",
                              "-quiet"},
                             {}, log));
    ASSERT_EQ(write(client.stdin_fd(), "ping\n", 5), 5);
    EXPECT_TRUE(poll_until(
        [&] { return vt::read_file(log).find("echo:ping") != std::string::npos; }, 10000))
        << vt::read_file(log);
    client.kill(SIGKILL);
    client.wait(5000);
    unsigned long id = who(CX_EV_ACCEPT);
    EXPECT_TRUE(poll_until([&] { return closed(id); }));
    EXPECT_EQ(error_of(id), "");
    events.clear();
  }
}

TEST_F(TlsTest, SetUpFailures) {
  REQUIRE_CERTS();
  std::string bad_key_file = tmp.file("bad.key"), missing = tmp.file("missing-ca.pem");
  ASSERT_TRUE(vt::write_file(bad_key_file, kBadKey));
  std::string cert = certs().path("srv.pem");
  const std::string bad_cert = "-----BEGIN CERTIFICATE-----\nbm9wZQ==\n-----END CERTIFICATE-----\n";
  struct Case {
    const char *what;
    bool on_server;
    cx_tls_opts opts;
    std::string error;  // the text up to the Mbed TLS code
    const char *code;   // the code, or null for any code
  } cases[] = {
      {"missing CA file", false, {missing.c_str(), nullptr, nullptr, nullptr, nullptr, {}, nullptr},
       "parse(" + missing + ") err ", "0x2900"},
      {"unparsable key file", true,
       {nullptr, nullptr, cert.c_str(), bad_key_file.c_str(), nullptr, {}, nullptr},
       "tls key(" + bad_key_file + ") ", nullptr},
      {"unparsable key text", true,
       {nullptr, nullptr, cert.c_str(), kBadKey.c_str(), nullptr, {}, nullptr},
       "tls key(PEM text of " + std::to_string(kBadKey.size()) + " bytes) ", nullptr},
      {"unparsable certificate text", true,
       {nullptr, nullptr, bad_cert.c_str(), nullptr, nullptr, {}, nullptr},
       "parse(PEM text of " + std::to_string(bad_cert.size()) + " bytes) err ", nullptr},
  };
  cx_connection *lsn = listen("tcp://127.0.0.1:0");
  ASSERT_NE(lsn, nullptr);
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    client_tls = !tc.on_server;
    server_tls = tc.on_server;
    (tc.on_server ? server_opts : client_opts) = tc.opts;
    bool inspected = false;
    auto record = on;
    on = [&](cx_connection *c, int ev, void *ev_data) {
      record(c, ev, ev_data);  // runs cx_tls_init
      if ((ev == CX_EV_CONNECT && !tc.on_server) || (ev == CX_EV_ACCEPT && tc.on_server)) {
        inspected = true;
        EXPECT_EQ(c->tls, nullptr);
        EXPECT_FALSE(c->is_tls);
        EXPECT_FALSE(c->is_tls_hs);
        EXPECT_TRUE(c->is_closing);
        cx_tls_free(c);  // harmless without state
      }
    };
    cx_connection *c = connect(url_of(lsn, "tcp"));
    ASSERT_NE(c, nullptr);
    unsigned long failing = tc.on_server ? 0 : c->id;
    ASSERT_TRUE(poll_until([&] {
      failing = failing ? failing : who(CX_EV_ERROR);
      return failing != 0 && closed(failing);
    }));
    EXPECT_TRUE(inspected);
    std::string text = error_of(failing);
    ASSERT_EQ(text.substr(0, tc.error.size()), tc.error);
    std::string code = text.substr(tc.error.size());
    if (tc.code != nullptr) {
      EXPECT_EQ(code, tc.code);
    }
    EXPECT_TRUE(code.size() > 2 && code.rfind("0x", 0) == 0 &&
                code.find_first_not_of("0123456789abcdef", 2) == std::string::npos)
        << code;
    on = record;
    for (cx_connection *x = mgr.conns; x != nullptr; x = x->next)
      if (x != lsn) x->is_closing = 1;
    poll();
    events.clear();
  }
}

// Both ends ours: data both ways, a sender that keeps queueing while the
// socket is full (the record write must be retried with its first length),
// reads smaller than a record (the rest waits inside Mbed TLS), the peer's
// close, and the debug output.
TEST_F(TlsTest, OwnClientAndServer) {
  REQUIRE_CERTS();
  std::string ca = certs().pem("ca.pem"), both = certs().path("srv_both.pem");
  client_opts.ca = ca.c_str();
  client_opts.srvname = view("localhost");
  server_opts.cert = both.c_str();
  const size_t total = 150000;
  size_t queued = 0, checked = 0;
  bool mismatch = false;
  int cycles_full = 300;
  int small = 4096;  // socket buffers that fill at once
  consume = false;
  auto record = on;
  on = [&](cx_connection *c, int ev, void *ev_data) {
    record(c, ev, ev_data);
    if (ev == CX_EV_CONNECT) setsockopt(CX_FD(c), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    if (ev == CX_EV_POLL && c->is_client && c->is_tls && !c->is_tls_hs && queued < total) {
      unsigned char chunk[1000];
      for (size_t i = 0; i < sizeof(chunk); i++) chunk[i] = (unsigned char) ((queued + i) % 251);
      cx_send(c, chunk, sizeof(chunk));
      queued += sizeof(chunk);
    }
    if (ev == CX_EV_POLL && c->is_accepted && c->is_tls && !c->is_tls_hs) c->is_full = cycles_full-- > 0;
    if (ev == CX_EV_READ && c->is_accepted) {
      for (size_t i = 0; i < c->recv.len; i++, checked++)
        mismatch |= c->recv.buf[i] != (unsigned char) (checked % 251);
      cx_iobuf_del(&c->recv, 0, c->recv.len);
    }
  };
  mbedtls_debug_set_threshold(2);
  vt::LogCapture logs("2,tls=4");
  cx_connection *lsn = listen("tcp://127.0.0.1:0");
  ASSERT_NE(lsn, nullptr);
  // Accepted sockets inherit the small receive buffer, and with it a small
  // window from the first segment on.
  setsockopt(CX_FD(lsn), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  cx_connection *c = connect(url_of(lsn, "tcp"));
  ASSERT_NE(c, nullptr);
  unsigned long id = c->id;
  EXPECT_TRUE(poll_until([&] { return checked >= total || mismatch; }, 30000)) << checked;
  mbedtls_debug_set_threshold(0);
  EXPECT_FALSE(mismatch) << "stream corrupted at byte " << checked;
  EXPECT_EQ(checked, total);

  // The debug hook logs each Mbed TLS line without its newline.
  std::string text = logs.text();
  size_t at = text.find(": => handshake\n");
  ASSERT_NE(at, std::string::npos);
  std::string line = text.substr(text.rfind('\n', at) + 1, at - text.rfind('\n', at));
  EXPECT_NE(line.find(" " + std::to_string(id) + " 2 0x"), std::string::npos) << line;
  EXPECT_EQ(text.find("\n\n"), std::string::npos);

  // Server to client, then the server closes: the client reads it all and
  // closes too.
  unsigned long sid = who(CX_EV_ACCEPT);
  cx_connection *s = find(sid);
  ASSERT_NE(s, nullptr);
  std::string msg(50000, 'x');
  cx_send(s, msg.data(), msg.size());
  s->is_draining = 1;
  consume = true;
  EXPECT_TRUE(poll_until([&] { return closed(id); }, 10000));
  EXPECT_EQ(received(id), msg);
  EXPECT_EQ(error_of(id), "");
}

TEST_F(TlsTest, FailingRandomSourceFailsTheHandshake) {
  REQUIRE_CERTS();
  std::string both = certs().path("srv_both.pem");
  server_opts.cert = both.c_str();
  client_opts.ca = "*";
  cx_connection *lsn = listen("tcp://127.0.0.1:0");
  ASSERT_NE(lsn, nullptr);
  g_fail_random = true;
  cx_connection *c = connect(url_of(lsn, "tcp"));
  ASSERT_NE(c, nullptr);
  unsigned long id = c->id;
  bool done = poll_until([&] { return closed(id); });
  g_fail_random = false;
  EXPECT_TRUE(done);
  EXPECT_EQ(error_of(id), "TLS handshake: -0x3c");  // entropy source failed
  EXPECT_FALSE(handshake_done(id));
}

}  // namespace
