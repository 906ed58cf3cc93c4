// The readiness back-ends side by side: each test runs with poll() and
// with epoll, and both must give the loop the same results. What only a
// kept registration can get wrong is tried here: connections that sit
// out, descriptors epoll cannot watch, descriptors reused by new
// connections, and switching back-ends between cycles.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "cx.h"
#include "event_recorder.h"
#include "testutil.h"

namespace {

class Ready : public vt::NetTest, public ::testing::WithParamInterface<int> {
 protected:
  Ready() { mgr.poller = GetParam(); }

  // A client and the server's end of it, connected over loopback.
  bool open_pair(cx_connection *lsn, cx_connection **cli, cx_connection **srv) {
    unsigned long before = who(CX_EV_ACCEPT);
    events.clear();
    *cli = connect(url_of(lsn, "tcp"));
    unsigned long cid = (*cli)->id;
    if (!poll_until([&] { return count(cid, CX_EV_CONNECT) && who(CX_EV_ACCEPT, before); }))
      return false;
    *srv = find(who(CX_EV_ACCEPT, before));
    return *srv != nullptr;
  }
};

// A connection that takes no part (its receive buffer is full and nothing
// is queued) must not end the wait, even when its peer has sent data and
// hung up; once it reads again it sees both.
TEST_P(Ready, ConnectionThatSitsOutDoesNotEndTheWait) {
  cx_connection *lsn = listen("tcp://127.0.0.1:0"), *cli, *srv;
  ASSERT_NE(lsn, nullptr);
  ASSERT_TRUE(open_pair(lsn, &cli, &srv));
  unsigned long sid = srv->id;
  cx_send(cli, "hi ", 3);  // the server's end takes part in a test first
  ASSERT_TRUE(poll_until([&] { return received(sid) == "hi "; }));
  srv->is_full = 1;
  cx_send(cli, "last words", 10);
  cli->is_draining = 1;
  unsigned long cid = cli->id;
  ASSERT_TRUE(poll_until([&] { return count(cid, CX_EV_CLOSE) > 0; }));
  for (int i = 0; i < 3; i++) {
    uint64_t t0 = cx_millis();
    poll(100);
    EXPECT_GE(cx_millis() - t0, 90u) << "cycle " << i << " did not wait";
  }
  EXPECT_EQ(count(sid, CX_EV_READ), 1);
  srv->is_full = 0;
  ASSERT_TRUE(poll_until([&] { return count(sid, CX_EV_CLOSE) > 0; }));
  EXPECT_EQ(received(sid), "hi last words");
  EXPECT_EQ(count(sid, CX_EV_ERROR), 0);
}

// poll() calls a regular file always ready; epoll refuses to watch one.
// Either way a wrapped file is ready at once, its socket read fails, and
// the connection closes without an error event.
TEST_P(Ready, WrappedRegularFileEndsAlikeInBoth) {
  vt::TempDir tmp;
  std::string path = tmp.file("f.txt");
  ASSERT_TRUE(vt::write_file(path, "file content"));
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  cx_connection *c = cx_wrapfd(&mgr, fd, handler, this);
  ASSERT_NE(c, nullptr);
  unsigned long id = c->id;
  poll(0);
  EXPECT_EQ(count(id, CX_EV_CLOSE), 1);
  EXPECT_EQ(count(id, CX_EV_ERROR), 0);
}

// Closed connections free their descriptors, new ones get the same
// numbers; each new pair exchanges data in both directions, also when the
// back-end changes between cycles.
TEST_P(Ready, DescriptorsReusedAcrossConnectionsAndBackEnds) {
  cx_connection *lsn = listen("tcp://127.0.0.1:0");
  ASSERT_NE(lsn, nullptr);
  int first_fd = -1;
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round >= 3) {
      mgr.poller = round % 2 == 0 ? CX_POLLER_POLL : CX_POLLER_EPOLL;
    }
    cx_connection *cli, *srv;
    ASSERT_TRUE(open_pair(lsn, &cli, &srv));
    if (round == 0) first_fd = CX_FD(cli);
    if (round < 3) {
      EXPECT_EQ(CX_FD(cli), first_fd) << "descriptor not reused";
    }
    unsigned long cid = cli->id, sid = srv->id;
    std::string up = "up " + std::to_string(round), down = "down " + std::to_string(round);
    cx_send(cli, up.data(), up.size());
    cx_send(srv, down.data(), down.size());
    ASSERT_TRUE(poll_until([&] { return received(sid) == up && received(cid) == down; }));
    cli->is_closing = srv->is_closing = 1;
    ASSERT_TRUE(poll_until([&] { return count(cid, CX_EV_CLOSE) && count(sid, CX_EV_CLOSE); }));
    EXPECT_EQ(count(cid, CX_EV_ERROR) + count(sid, CX_EV_ERROR), 0);
  }
}

// The setting takes effect: epoll keeps its instance in the manager until
// the manager is freed; poll() keeps nothing between cycles.
TEST_P(Ready, BackEndStateLivesWithTheManager) {
  poll(0);
  EXPECT_EQ(mgr.poller_state != nullptr, GetParam() == CX_POLLER_EPOLL);
  cx_mgr_free(&mgr);
  EXPECT_EQ(mgr.poller_state, nullptr);
  cx_mgr_init(&mgr);  // for the fixture's own cx_mgr_free
}

INSTANTIATE_TEST_SUITE_P(BackEnds, Ready, ::testing::Values(CX_POLLER_POLL, CX_POLLER_EPOLL),
                         [](const ::testing::TestParamInfo<int> &p) {
                           return std::string(p.param == CX_POLLER_EPOLL ? "epoll" : "poll");
                         });

}  // namespace
