// The poll loop over real loopback sockets: when data moves, partial
// writes, accepting, closing, draining, flow control, UDP, pipes and IPv6.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "cx.h"
#include "event_recorder.h"
#include "testutil.h"

namespace {

using vt::LogCapture;

class Sock : public vt::NetTest {
 protected:
  // A client connected to a fresh TCP listener on loopback.
  bool open_pair() {
    lsn = listen("tcp://127.0.0.1:0");
    if (lsn == nullptr) return false;
    cli = connect(url_of(lsn, "tcp"));
    unsigned long cid = cli->id;
    if (!poll_until([&] { return count(cid, CX_EV_CONNECT) && who(CX_EV_ACCEPT); })) return false;
    acc = who(CX_EV_ACCEPT);
    return true;
  }
  cx_connection *lsn = nullptr, *cli = nullptr;
  unsigned long acc = 0;  // id of the accepted end
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char) (i * 7 % 251);
  return s;
}

TEST_F(Sock, TcpSendIsWrittenInALaterCycle) {
  ASSERT_TRUE(open_pair());
  on = [&](cx_connection *c, int ev, void *data) {
    const cx_str *s = static_cast<const cx_str *>(data);
    if (ev == CX_EV_READ && c->id == acc) cx_send(c, s->ptr, s->len);  // echo
  };
  int sent_in = cycle;
  EXPECT_TRUE(cx_send(cli, "ping", 4));
  EXPECT_EQ(cli->send.len, 4u);
  EXPECT_EQ(count(cli->id, CX_EV_WRITE), 0);
  ASSERT_TRUE(poll_until([&] { return received(cli->id) == "ping"; }));
  const vt::Event *w = first(cli->id, CX_EV_WRITE);
  ASSERT_NE(w, nullptr);
  EXPECT_GT(w->cycle, sent_in);
  EXPECT_EQ(w->data, "4");
  EXPECT_EQ(cli->send.len, 0u);
  EXPECT_EQ(received(acc), "ping");
  EXPECT_LT(first(acc, CX_EV_READ)->cycle, first(cli->id, CX_EV_READ)->cycle);
}

// With send_in_turn (a server setting), a reply made while reading leaves
// in the same turn; bytes queued outside the turn wait for writability as
// by default.
TEST_F(Sock, SendInTurnRepliesInTheCycleOfTheRead) {
  mgr.send_in_turn = true;
  ASSERT_TRUE(open_pair());
  on = [&](cx_connection *c, int ev, void *data) {
    const cx_str *s = static_cast<const cx_str *>(data);
    if (ev == CX_EV_READ && c->id == acc) cx_send(c, s->ptr, s->len);
  };
  int sent_in = cycle;
  EXPECT_TRUE(cx_send(cli, "ping", 4));
  ASSERT_TRUE(poll_until([&] { return received(cli->id) == "ping"; }));
  EXPECT_GT(first(cli->id, CX_EV_WRITE)->cycle, sent_in);
  const vt::Event *w = first(acc, CX_EV_WRITE);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->cycle, first(acc, CX_EV_READ)->cycle);
  EXPECT_EQ(w->data, "4");
  EXPECT_EQ(find(acc)->send.len, 0u);
}

// The kernel takes part of a reply sent in the turn; the rest waits for
// writability and follows in order once the peer reads.
TEST_F(Sock, SendInTurnPartialWriteLeavesTheRestQueued) {
  mgr.send_in_turn = true;
  ASSERT_TRUE(open_pair());
  const std::string big = pattern(8 << 20);
  size_t first_n = 0, left_after = 0, got = 0;
  on = [&](cx_connection *c, int ev, void *data) {
    if (ev == CX_EV_READ && c->id == acc) cx_send(c, big.data(), big.size());
    if (ev == CX_EV_READ && c == cli) got += static_cast<cx_str *>(data)->len;
    if (ev == CX_EV_WRITE && c->id == acc && first_n == 0) {
      first_n = (size_t) *static_cast<long *>(data);
      left_after = c->send.len;
    }
  };
  cli->is_full = 1;  // reads nothing yet: the kernel's buffers fill
  cx_send(cli, "go", 2);
  ASSERT_TRUE(poll_until([&] { return first_n > 0; }));
  EXPECT_EQ(first(acc, CX_EV_WRITE)->cycle, first(acc, CX_EV_READ)->cycle);
  ASSERT_LT(first_n, big.size());
  EXPECT_EQ(left_after + first_n, big.size());
  cli->is_full = 0;
  ASSERT_TRUE(poll_until([&] { return got >= big.size(); }, 20000));
  EXPECT_TRUE(received(cli->id) == big);
  EXPECT_EQ(find(acc)->send.len, 0u);
}

// The peer resets the connection while its request is handled: the send
// in the turn fails and the connection closes at the end of that same turn, without
// an error event, as after any failed write.
TEST_F(Sock, SendInTurnToAResetPeerClosesInTheTurn) {
  mgr.send_in_turn = true;
  lsn = listen("tcp://127.0.0.1:0");
  ASSERT_NE(lsn, nullptr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  on = [&](cx_connection *c, int ev, void *) {
    if (ev != CX_EV_READ || c->id != acc) return;
    linger lg = {1, 0};  // the peer resets while the request is handled
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(fd);
    cx_send(c, "pong", 4);
  };
  ASSERT_GE(fd, 0);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = lsn->loc.port;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
  ASSERT_TRUE(poll_until([&] { return (acc = who(CX_EV_ACCEPT)) != 0; }));
  ASSERT_EQ(write(fd, "ping", 4), 4);
  ASSERT_TRUE(poll_until([&] { return count(acc, CX_EV_CLOSE) > 0; }));
  ASSERT_NE(first(acc, CX_EV_READ), nullptr);
  EXPECT_EQ(first(acc, CX_EV_READ)->data, "ping");
  EXPECT_EQ(first(acc, CX_EV_CLOSE)->cycle, first(acc, CX_EV_READ)->cycle);
  EXPECT_EQ(count(acc, CX_EV_WRITE) + count(acc, CX_EV_ERROR), 0);
}

// Under the server settings a cycle visits the connections with something
// to do: while a busy pair keeps the cycles short, an idle connection has
// its turn (CX_EV_POLL) only in the cycles that visit all, at least every
// 100 ms, so a time-out kept on CX_EV_POLL still fires; timers run in
// every cycle.
TEST_F(Sock, ActiveWalkKeepsTimersAndIdleTimeOuts) {
  cx_mgr_server_settings(&mgr);
  ASSERT_TRUE(open_pair());
  cx_connection *idle = connect(url_of(lsn, "tcp"));
  unsigned long idle_id = idle->id;
  ASSERT_TRUE(poll_until([&] { return count(idle_id, CX_EV_CONNECT) > 0; }));
  int idle_polls = 0, fired = 0;
  uint64_t idle_since = cx_millis();
  const uint64_t kIdleMs = 300;
  on = [&](cx_connection *c, int ev, void *data) {
    if (ev == CX_EV_READ && (c->id == acc || c == cli)) cx_send(c, "x", 1);  // ping-pong
    if (ev == CX_EV_POLL && c->id == idle_id) {
      idle_polls++;
      if (*static_cast<uint64_t *>(data) - idle_since >= kIdleMs) c->is_closing = 1;
    }
  };
  cx_timer_add(&mgr, 20, CX_TIMER_REPEAT, [](void *arg) { ++*static_cast<int *>(arg); }, &fired);
  cx_send(cli, "x", 1);
  int cycle0 = cycle;
  ASSERT_TRUE(poll_until([&] { return count(idle_id, CX_EV_CLOSE) > 0; }, 10000));
  uint64_t took = cx_millis() - idle_since;
  int cycles = cycle - cycle0;
  EXPECT_GE(took, kIdleMs);
  EXPECT_GE(idle_polls, 2);
  EXPECT_LE(idle_polls, (int) (took / 100) + 3) << cycles << " cycles";
  EXPECT_GT(cycles, 4 * idle_polls);
  EXPECT_GE(fired, 5);
  EXPECT_GT(count(acc, CX_EV_READ), 10);  // the busy pair went on meanwhile
}

// A large message fills the receive buffer in few reads: a full buffer
// doubles, where growing by one step per read would take 512 reads and
// copy the buffer as often.
TEST_F(Sock, LargeMessageArrivesInFewReads) {
  ASSERT_TRUE(open_pair());
  consume = false;
  const std::string big = pattern(1 << 20);
  cx_send(cli, big.data(), big.size());
  ASSERT_TRUE(poll_until([&] { return find(acc)->recv.len == big.size(); }, 20000));
  EXPECT_TRUE(received(acc) == big);
  EXPECT_LT(count(acc, CX_EV_READ), 100);
  EXPECT_LE(find(acc)->recv.size, 2 * big.size());
}

// Connections a listener has waiting in the kernel (Linux reports the
// accept queue of a listening socket as its unacked count).
int accept_queue(const cx_connection *lsn) {
  tcp_info ti = {};
  socklen_t len = sizeof(ti);
  if (getsockopt(CX_FD(lsn), IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return -1;
  return (int) ti.tcpi_unacked;
}

// One per cycle by default; with accepts_per_cycle set, up to that many
// in one cycle.
TEST_F(Sock, WaitingClientsAreAcceptedOnePerCycle) {
  struct {
    int per_cycle;  // 0: the default
    std::vector<int> cycles;
  } cases[] = {{0, {1, 2, 3}}, {2, {1, 1, 2}}, {3, {1, 1, 1}}, {128, {1, 1, 1}}};
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.per_cycle);
    if (tc.per_cycle > 0) mgr.accepts_per_cycle = tc.per_cycle;
    lsn = listen("tcp://127.0.0.1:0");
    ASSERT_NE(lsn, nullptr);
    for (int i = 0; i < 3; i++) ASSERT_NE(connect(url_of(lsn, "tcp")), nullptr);
    ASSERT_TRUE(vt::wait_until([&] { return accept_queue(lsn) == 3; }));
    std::vector<int> cycles;
    int start = cycle;
    on = [&](cx_connection *, int ev, void *) {
      if (ev == CX_EV_ACCEPT) cycles.push_back(cycle - start);
    };
    // Finding the queue empty after the first accept of a cycle is no
    // failure: nothing is logged.
    LogCapture log("2");
    ASSERT_TRUE(poll_until([&] { return cycles.size() == 3; }));
    EXPECT_EQ(cycles, tc.cycles);
    for (int i = 0; i < 3; i++) poll(0);
    EXPECT_EQ(cycles.size(), 3u);
    EXPECT_EQ(log.text(), "");
    on = nullptr;
    for (cx_connection *c = mgr.conns; c != nullptr; c = c->next) c->is_closing = 1;
    poll(0);
  }
}

// A listener marked full takes no more, also within the cycle that marked
// it, and takes the rest once the mark is gone.
TEST_F(Sock, AListenerMarkedFullTakesNoMore) {
  mgr.accepts_per_cycle = 128;
  lsn = listen("tcp://127.0.0.1:0");
  ASSERT_NE(lsn, nullptr);
  for (int i = 0; i < 3; i++) ASSERT_NE(connect(url_of(lsn, "tcp")), nullptr);
  ASSERT_TRUE(vt::wait_until([&] { return accept_queue(lsn) == 3; }));
  int accepted = 0;
  on = [&](cx_connection *, int ev, void *) {
    if (ev == CX_EV_ACCEPT && ++accepted == 1) lsn->is_full = 1;
  };
  ASSERT_TRUE(poll_until([&] { return accepted == 1; }));
  for (int i = 0; i < 5; i++) poll(10);
  EXPECT_EQ(accepted, 1);
  lsn->is_full = 0;
  EXPECT_TRUE(poll_until([&] { return accepted == 3; }));
  on = nullptr;
  for (cx_connection *c = mgr.conns; c != nullptr; c = c->next) c->is_closing = 1;
  poll(0);
}

// The listen backlog of TCP listeners (Linux reports a listener's backlog
// as its sacked count): 3 by default, else the setting, which the system
// caps at its own limit.
TEST_F(Sock, ListenBacklogSetting) {
  int cap = 4096;
  if (FILE *f = fopen("/proc/sys/net/core/somaxconn", "r")) {
    if (fscanf(f, "%d", &cap) != 1) cap = 4096;
    fclose(f);
  }
  cx_mgr server;
  cx_mgr_init(&server);
  cx_mgr_server_settings(&server);
  struct {
    int setting;  // 0: the default
    int backlog;
  } cases[] = {{0, 3}, {16, 16}, {server.listen_backlog, std::min(server.listen_backlog, cap)}};
  cx_mgr_free(&server);
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.setting);
    if (tc.setting > 0) mgr.listen_backlog = tc.setting;
    lsn = listen("tcp://127.0.0.1:0");
    ASSERT_NE(lsn, nullptr);
    tcp_info ti = {};
    socklen_t len = sizeof(ti);
    ASSERT_EQ(getsockopt(CX_FD(lsn), IPPROTO_TCP, TCP_INFO, &ti, &len), 0);
    EXPECT_EQ((int) ti.tcpi_sacked, tc.backlog);
    lsn->is_closing = 1;
    poll(0);
  }
}

// A peer that does not read takes part of a big send; the rest stays
// queued at the front. is_full keeps the peer out of reading but not
// out of writing.
TEST_F(Sock, PartialWriteAndFlowControl) {
  lsn = listen("tcp://127.0.0.1:0");
  ASSERT_NE(lsn, nullptr);
  size_t got = 0;
  on = [&](cx_connection *c, int ev, void *data) {
    if (ev == CX_EV_ACCEPT) c->is_full = 1, acc = c->id;
    if (ev == CX_EV_READ && c->id == acc) got += static_cast<cx_str *>(data)->len;
  };
  cli = connect(url_of(lsn, "tcp"));
  ASSERT_TRUE(poll_until([&] { return count(cli->id, CX_EV_CONNECT) && acc != 0; }));
  const std::string big = pattern(8 << 20);
  ASSERT_TRUE(cx_send(cli, big.data(), big.size()));
  ASSERT_TRUE(poll_until([&] { return count(cli->id, CX_EV_WRITE) > 0; }));
  size_t n = std::stoul(first(cli->id, CX_EV_WRITE)->data);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, big.size());
  ASSERT_EQ(cli->send.len + n, big.size());
  EXPECT_EQ(std::string((const char *) cli->send.buf, 4096), big.substr(n, 4096));

  cx_connection *ac = find(acc);
  ASSERT_NE(ac, nullptr);
  EXPECT_TRUE(cx_send(ac, "ack", 3));
  ASSERT_TRUE(poll_until([&] { return received(cli->id) == "ack"; }));
  for (int i = 0; i < 5; i++) poll();
  EXPECT_EQ(count(acc, CX_EV_READ), 0);

  ac->is_full = 0;
  ASSERT_TRUE(poll_until([&] { return got == big.size(); }, 20000));
  EXPECT_TRUE(received(acc) == big);
  EXPECT_EQ(cli->send.len, 0u);
}

TEST_F(Sock, DrainingSendsEverythingThenCloses) {
  ASSERT_TRUE(open_pair());
  unsigned long cid = cli->id;  // the record is gone after its close
  cx_connection *ac = find(acc);
  cx_send(ac, "bye", 3);
  ac->is_draining = 1;
  ASSERT_TRUE(poll_until([&] { return count(cid, CX_EV_CLOSE) > 0; }));
  EXPECT_EQ(received(cid), "bye");
  EXPECT_EQ(first(acc, CX_EV_WRITE)->cycle, first(acc, CX_EV_CLOSE)->cycle);
  EXPECT_EQ(count(cid, CX_EV_ERROR) + count(acc, CX_EV_ERROR), 0);
}

// Readiness said "writable", then a handler took the queued bytes back:
// nothing is written and the connection stays open.
TEST_F(Sock, SendEmptiedByAHandlerWritesNothing) {
  ASSERT_TRUE(open_pair());
  on = [&](cx_connection *c, int ev, void *) {
    if (ev == CX_EV_POLL && c == cli) cx_iobuf_del(&c->send, 0, c->send.len);
  };
  for (int i = 0; i < 5; i++) {
    cx_send(cli, "x", 1);
    poll();
  }
  EXPECT_EQ(count(cli->id, CX_EV_WRITE) + count(cli->id, CX_EV_CLOSE), 0);
  EXPECT_EQ(find(cli->id), cli);
  EXPECT_EQ(received(acc), "");
}

TEST_F(Sock, RefusedConnectIsASocketError) {
  int port = vt::free_port();
  ASSERT_GT(port, 0);
  cx_connection *c = connect("tcp://127.0.0.1:" + std::to_string(port));
  unsigned long id = c->id;
  ASSERT_TRUE(poll_until([&] { return count(id, CX_EV_CLOSE) > 0; }));
  std::vector<int> all = codes(id);
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(std::vector<int>(all.end() - 2, all.end()), (std::vector<int>{CX_EV_ERROR, CX_EV_CLOSE}));
  EXPECT_EQ(first(id, CX_EV_ERROR)->data, "socket error");
  EXPECT_EQ(count(id, CX_EV_CONNECT), 0);
}

TEST_F(Sock, ReceiveBufferLimit) {
  ASSERT_TRUE(open_pair());
  consume = false;
  const std::string big = pattern(CX_MAX_RECV_BUF_SIZE + 100000);
  cx_send(cli, big.data(), big.size());
  ASSERT_TRUE(poll_until([&] { return count(acc, CX_EV_CLOSE) > 0; }, 20000));
  ASSERT_NE(first(acc, CX_EV_ERROR), nullptr);
  EXPECT_EQ(first(acc, CX_EV_ERROR)->data, "max_recv_buf_size reached");
  EXPECT_EQ(received(acc), big.substr(0, CX_MAX_RECV_BUF_SIZE));
}

// The listener answers whoever sent the last datagram; a datagram sent at
// once leaves bytes queued in the send buffer alone.
TEST_F(Sock, UdpAnswersTheLastSender) {
  lsn = listen("udp://127.0.0.1:0");
  ASSERT_NE(lsn, nullptr);
  EXPECT_TRUE(lsn->is_udp && lsn->is_listening);
  EXPECT_NE(lsn->loc.port, 0);
  on = [&](cx_connection *c, int ev, void *) {
    if (ev == CX_EV_READ && c == lsn) cx_send(c, "yo", 2);
  };
  cli = connect(url_of(lsn, "udp"));
  ASSERT_NE(cli, nullptr);
  cx_iobuf_add(&cli->send, 0, "queued", 6, CX_IO_SIZE);
  EXPECT_TRUE(cx_send(cli, "hi", 2));
  ASSERT_NE(first(cli->id, CX_EV_WRITE), nullptr);  // sent at once
  EXPECT_EQ(first(cli->id, CX_EV_WRITE)->cycle, 0);
  EXPECT_NE(cli->loc.port, 0);
  ASSERT_TRUE(poll_until([&] { return received(lsn->id) == "hiqueued"; }));
  EXPECT_EQ(lsn->rem.port, cli->loc.port);
  ASSERT_TRUE(poll_until([&] { return received(cli->id) == "yoyo"; }));
  EXPECT_EQ(cli->send.len, 0u);
}

// UDP has no end of stream: an empty datagram is passed over, and the
// listener reads the next one.
TEST_F(Sock, EmptyDatagramIsPassedOver) {
  lsn = listen("udp://127.0.0.1:0");
  ASSERT_NE(lsn, nullptr);
  unsigned long id = lsn->id;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = lsn->loc.port;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(fd, "", 0, 0, (sockaddr *) &sin, sizeof(sin)), 0);
  ASSERT_EQ(sendto(fd, "hi", 2, 0, (sockaddr *) &sin, sizeof(sin)), 2);
  close(fd);
  ASSERT_TRUE(poll_until([&] { return received(id) == "hi"; }));
  EXPECT_EQ(count(id, CX_EV_CLOSE), 0);
  EXPECT_EQ(count(id, CX_EV_READ), 1);
}

TEST_F(Sock, PipeCarriesBytesFromAnotherThread) {
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    events.clear();
    int fd = mkpipe(udp);
    ASSERT_GE(fd, 0);
    unsigned long id = mgr.conns->id;
    EXPECT_EQ(cx_ntohl(mgr.conns->rem.ip), 0x7f000001u);
    std::thread writer([fd] { EXPECT_EQ(write(fd, "hello", 5), 5); });
    writer.join();
    ASSERT_TRUE(poll_until([&] { return count(id, CX_EV_READ) > 0; }));
    for (int i = 0; i < 3; i++) poll();
    EXPECT_EQ(count(id, CX_EV_READ), 1);
    EXPECT_EQ(received(id), "hello");
    close(fd);
    if (!udp) {  // the caller closing its end closes the connection
      ASSERT_TRUE(poll_until([&] { return count(id, CX_EV_CLOSE) > 0; }));
    }
  }
}

TEST_F(Sock, HexdumpLogsTraffic) {
  int fd = mkpipe(false);
  ASSERT_GE(fd, 0);
  cx_connection *c = mgr.conns;
  c->is_hexdumping = 1;
  snprintf(c->label, sizeof(c->label), "pipe");
  LogCapture log("2");
  ASSERT_EQ(write(fd, "hi", 2), 2);
  ASSERT_TRUE(poll_until([&] { return count(c->id, CX_EV_READ) > 0; }));
  std::string head = "\n-- " + std::to_string(c->id) + " 127.0.0.1:";
  EXPECT_NE(log.text().find(head), std::string::npos) << log.text();
  EXPECT_NE(log.text().find(" <- 127.0.0.1:"), std::string::npos);
  EXPECT_NE(log.text().find(" pipe 2\n0000   68 69 "), std::string::npos) << log.text();
  close(fd);
}

bool have_ipv6_loopback() {
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 sin6 = {};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, (sockaddr *) &sin6, sizeof(sin6)) == 0;
  close(fd);
  return ok;
}

TEST_F(Sock, Ipv6Loopback) {
  if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  for (const char *scheme : {"tcp", "udp"}) {
    SCOPED_TRACE(scheme);
    lsn = listen(std::string(scheme) + "://[::1]:0");
    ASSERT_NE(lsn, nullptr);
    EXPECT_TRUE(lsn->loc.is_ip6);
    EXPECT_NE(lsn->loc.port, 0);
    cli = connect(url_of(lsn, scheme, "[::1]"));
    ASSERT_NE(cli, nullptr);
    EXPECT_TRUE(cli->rem.is_ip6);
    unsigned long cid = cli->id;
    ASSERT_TRUE(poll_until([&] { return count(cid, CX_EV_CONNECT) > 0; }));
    cx_send(cli, "six", 3);
    unsigned long srv = 0;
    ASSERT_TRUE(poll_until([&] {
      for (const vt::Event &e : events)
        if (e.ev == CX_EV_READ && e.data == "six") srv = e.id;
      return srv != 0;
    }));
    cx_connection *s = find(srv);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->rem.is_ip6);
    EXPECT_EQ(s->rem.ip6[15], 1);
    EXPECT_EQ(count(cid, CX_EV_ERROR), 0);
    lsn->is_closing = cli->is_closing = s->is_closing = 1;
    poll();
    events.clear();
  }
}

}  // namespace
