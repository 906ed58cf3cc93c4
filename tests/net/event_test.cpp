// Connection lifecycle on a real manager: creation, ids, events raised
// before a call returns, failures, error reports, masked URLs in the log,
// and the manager's shutdown.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cx.h"
#include "event_recorder.h"

namespace {

using vt::LogCapture;
using Ev = std::vector<int>;

class Conn : public vt::NetTest {};

uint16_t local_port(int fd) {
  sockaddr_in sin = {};
  socklen_t len = sizeof(sin);
  getsockname(fd, (sockaddr *) &sin, &len);
  return ntohs(sin.sin_port);
}

TEST_F(Conn, ConnectWithoutUrlMakesNothing) {
  for (const char *url : {(const char *) nullptr, ""}) {
    LogCapture log("2");
    EXPECT_EQ(cx_connect(&mgr, url, handler, this), nullptr);
    EXPECT_NE(log.text().find("null url"), std::string::npos);
  }
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(mgr.conns, nullptr);
  EXPECT_EQ(mgr.nextid, 0u);
}

TEST_F(Conn, BareRecordHasNoSocket) {
  cx_connection *c = cx_alloc_conn(&mgr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->id, 1u);
  EXPECT_EQ(c->mgr, &mgr);
  EXPECT_EQ(c->fd, CX_INVALID_FD);  // closing it must not touch descriptor 0
  EXPECT_EQ(mgr.conns, nullptr);     // not linked
  free(c);
}

TEST_F(Conn, UdpConnectIsReadyBeforeItReturns) {
  mgr.extraconnsize = 64;
  cx_connection *c = connect("udp://127.0.0.1:1234");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(codes(c->id), (Ev{CX_EV_OPEN, CX_EV_RESOLVE, CX_EV_CONNECT}));
  EXPECT_TRUE(c->is_udp && c->is_client);
  EXPECT_FALSE(c->is_connecting || c->is_resolving);
  EXPECT_GE(CX_FD(c), 0);
  EXPECT_EQ(cx_ntohs(c->rem.port), 1234);
  EXPECT_EQ(cx_ntohl(c->rem.ip), 0x7f000001u);
  EXPECT_EQ(mgr.conns, c);
  // The application's area behind the record starts zeroed.
  const unsigned char *extra = reinterpret_cast<const unsigned char *>(c + 1);
  EXPECT_EQ(std::string((const char *) extra, 64), std::string(64, '\0'));
}

// Ids start at 1 and keep increasing after closes; an accepted connection
// begins with OPEN then ACCEPT; a peer that closes gives CLOSE alone.
TEST_F(Conn, TcpLifecycleAndIds) {
  cx_connection *lsn = listen("tcp://127.0.0.1:0");
  ASSERT_NE(lsn, nullptr);
  EXPECT_EQ(lsn->id, 1u);
  EXPECT_TRUE(lsn->is_listening);
  EXPECT_NE(lsn->loc.port, 0);
  EXPECT_EQ(cx_ntohs(lsn->loc.port), local_port(CX_FD(lsn)));
  EXPECT_EQ(codes(1), (Ev{CX_EV_OPEN}));

  cx_connection *cli = connect(url_of(lsn, "tcp"));
  ASSERT_NE(cli, nullptr);
  EXPECT_EQ(cli->id, 2u);
  Ev before = codes(2);  // CONNECT may follow at once or in a later cycle
  ASSERT_GE(before.size(), 2u);
  EXPECT_EQ(Ev(before.begin(), before.begin() + 2), (Ev{CX_EV_OPEN, CX_EV_RESOLVE}));
  ASSERT_TRUE(poll_until([&] { return count(2, CX_EV_CONNECT) && who(CX_EV_ACCEPT); }));
  unsigned long acc = who(CX_EV_ACCEPT);
  EXPECT_EQ(acc, 3u);
  EXPECT_EQ(codes(acc), (Ev{CX_EV_OPEN, CX_EV_ACCEPT}));
  cx_connection *ac = find(acc);
  ASSERT_NE(ac, nullptr);
  EXPECT_TRUE(ac->is_accepted);
  EXPECT_EQ(cx_ntohs(ac->rem.port), local_port(CX_FD(cli)));
  EXPECT_EQ(ac->loc.port, lsn->loc.port);

  cli->is_closing = 1;
  ASSERT_TRUE(poll_until([&] { return count(2, CX_EV_CLOSE) && count(acc, CX_EV_CLOSE); }));
  EXPECT_EQ(count(acc, CX_EV_ERROR), 0);
  EXPECT_EQ(count(2, CX_EV_ERROR), 0);
  EXPECT_EQ(codes(2).back(), CX_EV_CLOSE);

  cx_connection *again = connect(url_of(lsn, "tcp"));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->id, 4u);
}

TEST_F(Conn, FailedListenRaisesNothingAndLeavesNothing) {
  cx_connection *busy = listen("tcp://127.0.0.1:0");
  ASSERT_NE(busy, nullptr);
  events.clear();
  struct Case {
    std::string url, log;
  } cases[] = {
      {"tcp://999.1.1.1:0", "invalid listening URL: tcp://999.1.1.1:0"},
      {"tcp://a.b:0", "invalid listening URL"},
      {url_of(busy, "tcp"), "bind: "},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.url);
    LogCapture log("2");
    EXPECT_EQ(listen(k.url), nullptr);
    EXPECT_NE(log.text().find(k.log), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("Failed: " + k.url + ", errno "), std::string::npos);
  }
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(mgr.conns, busy);
  EXPECT_EQ(busy->next, nullptr);
}

// A password in a URL never reaches the log in the clear.
TEST_F(Conn, LoggedUrlsHideThePassword) {
  struct Case {
    const char *url, *logged;
  } cases[] = {
      {"udp://user:s3cret@127.0.0.1:1883", "udp://user:***@127.0.0.1:1883"},
      {"udp://user@127.0.0.1:1883", "udp://user@127.0.0.1:1883"},
      {"udp://127.0.0.1:1883/x:y", "udp://127.0.0.1:1883/x:y"},
  };
  for (const Case &k : cases) {
    LogCapture log("3");
    cx_connection *c = connect(k.url);
    ASSERT_NE(c, nullptr);
    std::string want = std::to_string(c->id) + " -1 " + k.logged + "\n";
    EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("s3cret"), std::string::npos);
  }
  LogCapture log("2");
  EXPECT_EQ(listen("tcp://user:s3cret@999.0.0.1:0"), nullptr);
  EXPECT_NE(log.text().find("tcp://user:***@999.0.0.1:0"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("s3cret"), std::string::npos);
}

TEST_F(Conn, ErrorReportsTheWholeMessageAndCloses) {
  cx_connection *c = connect("udp://127.0.0.1:9");
  ASSERT_NE(c, nullptr);
  unsigned long id = c->id;
  std::string longtext(300, 'x');
  {
    LogCapture log("2");
    cx_error(c, "code %d", 42);
    cx_error(c, "%s!", longtext.c_str());
    EXPECT_NE(log.text().find(" code 42\n"), std::string::npos);
  }
  EXPECT_TRUE(c->is_closing);
  std::vector<std::string> errors;
  for (const vt::Event &e : events)
    if (e.ev == CX_EV_ERROR) errors.push_back(e.data);
  EXPECT_EQ(errors, (std::vector<std::string>{"code 42", longtext + "!"}));
  poll();
  EXPECT_EQ(codes(id).back(), CX_EV_CLOSE);
  EXPECT_EQ(mgr.conns, nullptr);
}

struct Order {
  std::vector<std::string> seen;
};

void user_fn(cx_connection *c, int ev, void *, void *fn_data);
void proto_fn(cx_connection *, int ev, void *, void *fn_data) {
  static_cast<Order *>(fn_data)->seen.push_back("proto " + std::to_string(ev));
}
void user_fn(cx_connection *c, int ev, void *, void *fn_data) {
  static_cast<Order *>(fn_data)->seen.push_back("user " + std::to_string(ev));
  if (ev == CX_EV_USER) {  // installed now, the protocol handler still sees it
    c->pfn = proto_fn;
    c->pfn_data = fn_data;
  }
}

TEST_F(Conn, UserHandlerFirstThenProtocolHandler) {
  Order order;
  cx_connection *c = cx_connect(&mgr, "udp://127.0.0.1:9", user_fn, &order);
  ASSERT_NE(c, nullptr);
  order.seen.clear();
  cx_call(c, CX_EV_USER, nullptr);
  cx_call(c, CX_EV_USER + 1, nullptr);
  EXPECT_EQ(order.seen, (std::vector<std::string>{"user 18", "proto 18", "user 19", "proto 19"}));
  c->is_closing = 1;  // close while `order` still exists
  poll();
  EXPECT_EQ(order.seen.back(), "proto 8");
}

TEST_F(Conn, ConnectionMadeInAHandlerIsPolledFromTheNextCycle) {
  unsigned long made = 0;
  int made_in = -1;
  int fd = mkpipe(false);
  ASSERT_GE(fd, 0);
  keep_polls = true;
  on = [&](cx_connection *, int ev, void *) {
    if (ev == CX_EV_POLL && made == 0) {
      made = connect("udp://127.0.0.1:9")->id;
      made_in = cycle;
    }
  };
  poll();
  poll();
  ASSERT_NE(made, 0u);
  const vt::Event *p = first(made, CX_EV_POLL);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->cycle, made_in + 1);
  close(fd);
}

TEST_F(Conn, MgrFreeGivesEachConnectionOnePollThenClose) {
  cx_connection *lsn = listen("tcp://127.0.0.1:0");
  ASSERT_NE(lsn, nullptr);
  cx_connection *cli = connect(url_of(lsn, "tcp"));
  ASSERT_TRUE(poll_until([&] { return who(CX_EV_ACCEPT) != 0; }));
  int fd = mkpipe(true);
  ASSERT_GE(fd, 0);
  connect("udp://127.0.0.1:9");
  std::vector<unsigned long> ids;
  for (cx_connection *c = mgr.conns; c != nullptr; c = c->next) ids.push_back(c->id);
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_NE(cli, nullptr);
  events.clear();
  keep_polls = true;
  cx_mgr_free(&mgr);
  EXPECT_EQ(mgr.conns, nullptr);
  for (unsigned long id : ids) EXPECT_EQ(codes(id), (Ev{CX_EV_POLL, CX_EV_CLOSE})) << id;
  close(fd);
}

}  // namespace
