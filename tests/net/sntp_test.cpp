// The SNTP client: reply checks and conversion, the exchange with a
// responder scripted on the library's own UDP listener, and a real NTP
// server (chronyd, which never touches the host clock here) on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "cx.h"
#include "event_recorder.h"
#include "testutil.h"
#include "../cases/net/sntp_packets.h"
#include "cases_gtest.h"

namespace {

using vt::LogCapture;

using namespace sntp_msg;

TEST(SntpParse, Rejections) {
  const std::string good = packet(lvm(4, 4), 2, 3900000000u, 0);
  struct Case {
    const char *what;
    std::string bytes;
    const char *reason;
  } cases[] = {
      {"empty", "", "corrupt packet"},
      {"47 bytes", good.substr(0, 47), "corrupt packet"},
      {"client mode reflected", packet(lvm(4, 3), 2, 3900000000u, 0), "not a server reply"},
      {"mode 0", packet(lvm(4, 0), 2, 3900000000u, 0), "not a server reply"},
      {"kiss of death", packet(lvm(4, 4), 0, 3900000000u, 0), "server sent a kiss of death"},
      {"version 2", packet(lvm(2, 4), 1, 3900000000u, 0), "unexpected version: 2"},
      {"version 5", packet(lvm(5, 5), 1, 3900000000u, 0), "unexpected version: 5"},
      {"mode before stratum and version", packet(lvm(2, 3), 0, 3900000000u, 0), "not a server reply"},
      {"stratum before version", packet(lvm(1, 4), 0, 3900000000u, 0), "server sent a kiss of death"},
      {"zero transmit time", packet(lvm(4, 4), 1, 0, 0), "no transmit time"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    LogCapture log("1");
    EXPECT_EQ(parse(k.bytes), -1);
    const std::string &t = log.text();
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 1) << t;
    EXPECT_TRUE(t.ends_with(std::string(k.reason) + "\n")) << t;
    EXPECT_EQ(t.substr(t.find(' ') + 1, 2), "1 ") << t;  // logged at level error
  }
}

// --- Exchanges with a scripted responder ---------------------------------------

class Sntp : public vt::NetTest {
 protected:
  Sntp() {
    consume = false;  // the client's handler reads what the user's saw
    server = listen("udp://127.0.0.1:0");
    url = url_of(server, "udp");
    on = [this](cx_connection *c, int ev, void *data) {
      if (ev == CX_EV_SNTP_TIME) times.push_back(*static_cast<int64_t *>(data));
      if (ev != CX_EV_READ || c->is_listening == 0) return;
      std::string got(reinterpret_cast<const char *>(c->recv.buf), c->recv.len);
      c->recv.len = 0;
      if (c != server) return;
      requests.push_back(got);
      for (const std::string &r : replies) {
        std::string a = echo ? answer(got, r) : r;
        cx_send(c, a.data(), a.size());
      }
    };
  }
  ~Sntp() override { cx_sntp_set_default_url(nullptr); }

  cx_connection *sntp(const char *u) { return cx_sntp_connect(&mgr, u, handler, this); }
  // The reply with the request's transmit time as its originate time.
  static std::string answer(const std::string &request, std::string reply) {
    if (request.size() >= 48 && reply.size() >= 32) reply.replace(24, 8, request.substr(40, 8));
    return reply;
  }
  // An empty datagram to the client's port from a socket of its own.
  static void send_empty(const cx_connection *client) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = client->loc.port;
    to.sin_addr.s_addr = cx_htonl(0x7f000001);
    EXPECT_EQ(sendto(fd, "", 0, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
    close(fd);
  }
  // A listener that sends a datagram to the client's port.
  void send_from_stranger(cx_connection *client, const std::string &bytes) {
    if (stranger == nullptr) stranger = listen("udp://127.0.0.1:0");
    stranger->rem.ip = cx_htonl(0x7f000001);
    stranger->rem.port = client->loc.port;
    ASSERT_TRUE(cx_send(stranger, bytes.data(), bytes.size()));
  }

  cx_connection *server, *stranger = nullptr;
  std::string url;
  std::vector<std::string> requests, replies;
  bool echo = true;  // replies answer the request they follow
  std::vector<int64_t> times;
};

TEST_F(Sntp, RequestAndReply) {
  replies = {packet(lvm(3, 4), 1, 3900000000u, kHalf)};
  LogCapture log("4");
  cx_connection *c = sntp(url.c_str());
  ASSERT_NE(c, nullptr);
  unsigned long id = c->id;
  EXPECT_EQ(count(id, CX_EV_CONNECT), 1);
  ASSERT_TRUE(poll_until([&] { return !times.empty(); }));
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].size(), 48u);
  EXPECT_EQ(requests[0].substr(0, 40), "\x23" + std::string(39, '\0'));
  EXPECT_NE(requests[0].substr(40), std::string(8, '\0'));  // a transmit time to echo
  EXPECT_EQ(times, (std::vector<int64_t>{1691011200500}));
  EXPECT_NE(log.text().find(" 1691011200.500\n"), std::string::npos);
  EXPECT_EQ(c->recv.len, 0u);
  // The connection stays open and can ask again.
  for (int i = 0; i < 3; i++) poll();
  EXPECT_EQ(find(id), c);
  replies = {packet(lvm(4, 4), 1, 3900000001u, 0)};
  cx_sntp_request(c);
  ASSERT_TRUE(poll_until([&] { return times.size() == 2; }));
  EXPECT_EQ(times[1], 1691011201000);
  EXPECT_NE(requests[1].substr(40), requests[0].substr(40));
  EXPECT_EQ(count(id, CX_EV_ERROR), 0);
}

// Of the server's datagrams after one request only the first acceptable
// one that echoes it counts: rejected ones, one for another request (20
// years back) and a second answer give no event; the connection stays.
TEST_F(Sntp, OneReplyPerRequest) {
  LogCapture log("1");
  cx_connection *c = sntp(url.c_str());
  unsigned long id = c->id;
  ASSERT_TRUE(poll_until([&] { return requests.size() == 1; }));
  const std::string &req = requests[0];
  for (const std::string &d : {packet(lvm(4, 4), 1, 3900000000u - 631152000u, 0),  // no echo
                               answer(req, packet(lvm(4, 4), 0, 3900000000u, 0)),
                               answer(req, packet(lvm(4, 4), 1, kHalf, 0)),  // 1968
                               answer(req, packet(lvm(4, 4), 1, 3900000000u, 0).substr(0, 47)),
                               answer(req, packet(lvm(4, 4), 1, 3900000000u, 0)),
                               answer(req, packet(lvm(4, 4), 1, 3900000002u, kHalf))}) {
    cx_send(server, d.data(), d.size());
  }
  ASSERT_TRUE(poll_until([&] { return count(id, CX_EV_READ) == 6; }));
  for (int i = 0; i < 5; i++) poll();
  EXPECT_EQ(times, (std::vector<int64_t>{1691011200000}));
  EXPECT_NE(log.text().find("server sent a kiss of death\n"), std::string::npos);
  EXPECT_NE(log.text().find("corrupt packet\n"), std::string::npos);
  EXPECT_NE(find(id), nullptr);
  // The next request takes the next reply.
  replies = {packet(lvm(4, 4), 1, 3900000005u, 0)};
  cx_sntp_request(c);
  ASSERT_TRUE(poll_until([&] { return times.size() == 2; }));
  EXPECT_EQ(times[1], 1691011205000);
}

// A reply to an earlier request that arrives after a later one was sent
// is not the answer to it.
TEST_F(Sntp, LateReplyToAnEarlierRequestIsDropped) {
  cx_connection *c = sntp(url.c_str());
  unsigned long id = c->id;
  ASSERT_TRUE(poll_until([&] { return requests.size() == 1; }));
  cx_sntp_request(c);
  ASSERT_TRUE(poll_until([&] { return requests.size() == 2; }));
  std::string late = answer(requests[0], packet(lvm(4, 4), 1, 3900000000u, 0));
  std::string reply = answer(requests[1], packet(lvm(4, 4), 1, 3900000009u, 0));
  cx_send(server, late.data(), late.size());
  cx_send(server, reply.data(), reply.size());
  ASSERT_TRUE(poll_until([&] { return count(id, CX_EV_READ) == 2; }));
  for (int i = 0; i < 3; i++) poll();
  EXPECT_EQ(times, (std::vector<int64_t>{1691011209000}));
}

// An empty datagram, from anyone, neither ends the connection nor keeps
// the reply after it from being read.
TEST_F(Sntp, EmptyDatagramIsIgnored) {
  echo = false;
  cx_connection *c = sntp(url.c_str());
  unsigned long id = c->id;
  ASSERT_TRUE(poll_until([&] { return requests.size() == 1; }));
  send_empty(c);
  send_empty(server);
  std::string reply = answer(requests[0], packet(lvm(4, 4), 1, 3900000000u, kHalf));
  cx_send(server, reply.data(), reply.size());
  ASSERT_TRUE(poll_until([&] { return !times.empty(); }));
  EXPECT_EQ(times, (std::vector<int64_t>{1691011200500}));
  EXPECT_EQ(count(id, CX_EV_CLOSE), 0);
  EXPECT_EQ(count(server->id, CX_EV_CLOSE), 0);
}

TEST_F(Sntp, ReplyFromAStrangerIsDropped) {
  cx_connection *c = sntp(url.c_str());
  unsigned long id = c->id;
  ASSERT_TRUE(poll_until([&] { return requests.size() == 1; }));
  send_from_stranger(c, packet(lvm(4, 4), 1, 3900000000u, 0));
  ASSERT_TRUE(poll_until([&] { return count(id, CX_EV_READ) == 1; }));
  for (int i = 0; i < 3; i++) poll();
  EXPECT_TRUE(times.empty());
  EXPECT_EQ(c->recv.len, 0u);
  EXPECT_EQ(c->rem.port, server->loc.port);
  // The next request still goes to the server, and its reply counts.
  replies = {packet(lvm(4, 4), 1, 3900000000u, kHalf)};
  cx_sntp_request(c);
  ASSERT_TRUE(poll_until([&] { return !times.empty(); }));
  EXPECT_EQ(requests.size(), 2u);
  EXPECT_EQ(times, (std::vector<int64_t>{1691011200500}));
  EXPECT_EQ(count(stranger->id, CX_EV_READ), 0);
}

TEST_F(Sntp, DefaultServerCanBeReplacedAtRunTime) {
  const std::string build_default = cx_sntp_default_url();
  EXPECT_TRUE(build_default.starts_with("udp://")) << build_default;
  EXPECT_EQ(cx_url_port(build_default.c_str()), 123);

  ASSERT_TRUE(cx_sntp_set_default_url(url.c_str()));
  EXPECT_EQ(std::string(cx_sntp_default_url()), url);
  // Too long to keep: refused, the setting stays.
  EXPECT_FALSE(cx_sntp_set_default_url(("udp://" + std::string(300, 'h') + ":123").c_str()));
  EXPECT_EQ(std::string(cx_sntp_default_url()), url);
  replies = {packet(lvm(4, 4), 1, 3900000000u, 0)};
  sntp(nullptr);
  ASSERT_TRUE(poll_until([&] { return !times.empty(); }));
  EXPECT_EQ(requests.size(), 1u);

  ASSERT_TRUE(cx_sntp_set_default_url(nullptr));
  EXPECT_EQ(std::string(cx_sntp_default_url()), build_default);
}

// A host name is looked up first; asking before the address is known is
// refused, and the request goes out once it is.
TEST_F(Sntp, HostNameIsResolvedBeforeTheRequest) {
  cx_connection *dns = listen("udp://127.0.0.1:0");
  std::string dns_url = url_of(dns, "udp");
  mgr.dns4.url = mgr.dns6.url = dns_url.c_str();
  replies = {packet(lvm(4, 4), 1, 3900000000u, 0)};
  LogCapture log("1");
  cx_connection *c = sntp(("udp://www.example.test:" + std::to_string(cx_ntohs(server->loc.port))).c_str());
  unsigned long id = c->id;
  ASSERT_TRUE(c->is_resolving);
  cx_sntp_request(c);
  EXPECT_NE(log.text().find(std::to_string(id) + " wait until resolved\n"), std::string::npos)
      << log.text();
  ASSERT_TRUE(poll_until([&] { return count(dns->id, CX_EV_READ) == 1; }));
  EXPECT_TRUE(requests.empty());
  // A captured reply for www.example.test (127.0.0.1), under the query's id.
  std::string reply = vt::read_file(std::string(VELVO_TESTDATA_DIR) + "/dns/a_www.example.test.bin");
  ASSERT_GT(reply.size(), 12u);
  std::string query = first(dns->id, CX_EV_READ)->data;
  reply.replace(0, 2, query.substr(0, 2));
  cx_send(dns, reply.data(), reply.size());
  ASSERT_TRUE(poll_until([&] { return !times.empty(); }));
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(count(id, CX_EV_CONNECT), 1);
}

// --- A real NTP server ---------------------------------------------------------

// chronyd with -x never adjusts the host clock; it serves its own clock
// as a local reference on a high port of 127.0.0.1.
TEST_F(Sntp, RealServer) {
  VT_REQUIRE_PROGRAM("chronyd");
  if (geteuid() != 0) {
    if (vt::in_ci()) FAIL() << "chronyd needs root under CI";
    GTEST_SKIP() << "chronyd refuses to start without root";
  }
  vt::TempDir dir;
  int port = vt::free_port(true);
  ASSERT_GT(port, 0);
  ASSERT_TRUE(vt::write_file(dir.file("chrony.conf"),
                             "port " + std::to_string(port) +
                                 "\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\n"
                                 "cmdport 0\nbindcmdaddress /\npidfile " +
                                 dir.file("chronyd.pid") + "\n"));
  vt::Process chronyd;
  ASSERT_TRUE(chronyd.start({vt::have_program("/usr/sbin/chronyd") ? "/usr/sbin/chronyd" : "chronyd",
                             "-x", "-d", "-u", "root", "-f", dir.file("chrony.conf")},
                            {}, dir.file("chronyd.log")));
  cx_connection *c = sntp(("udp://127.0.0.1:" + std::to_string(port)).c_str());
  unsigned long id = c->id;
  // The first request may arrive before the server listens: ask again.
  uint64_t next_ask = cx_millis() + 200;
  bool got = poll_until(
      [&] {
        if (!times.empty() || !chronyd.running()) return true;
        if (cx_millis() > next_ask) cx_sntp_request(c), next_ask = cx_millis() + 200;
        return false;
      },
      10000);
  ASSERT_TRUE(got && !times.empty()) << chronyd.output();
  int64_t now = (int64_t) cx_millis();
  EXPECT_LT(std::llabs(times[0] - now), 5000) << times[0] << " vs " << now;
  EXPECT_EQ(count(id, CX_EV_ERROR), 0);
  EXPECT_NE(chronyd.output().find("Disabled control of system clock"), std::string::npos)
      << chronyd.output();
  chronyd.kill(SIGTERM);
  chronyd.wait(5000);
}

}  // namespace

// The conversion cases are in tests/cases/net/sntp_cases.cpp, shared with
// the Cortex-M test program.
VELVO_CASES(sntp_cases);
