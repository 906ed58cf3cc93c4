// Load on our HTTP server over loopback: a thousand clients at once, slow
// heads, clients that vanish mid-request or mid-response, and a peer that
// never reads. Well-behaved probes must be served throughout, and the
// server must end with no connection and no descriptor left.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "soak_fixture.h"
#include "testutil.h"

namespace {

using soak::Prober;
using soak::Response;
using soak::Server;
using Load = soak::SoakTest;

constexpr int kClients = 1000;

// Reads one response on every socket at once; a response that does not
// arrive within timeout_ms stays with status 0. bufs keeps each socket's
// bytes beyond its response for the next call.
std::vector<Response> read_responses(const std::vector<int> &fds, std::vector<std::string> &bufs,
                                     int timeout_ms) {
  std::vector<Response> out(fds.size());
  bufs.resize(fds.size());
  std::vector<bool> done(fds.size(), false);
  size_t left = fds.size();
  // Takes socket i's response once it is complete or the peer is gone.
  auto take = [&](size_t i, bool gone) {
    if (done[i] || (!gone && soak::response_len(bufs[i]) == 0)) return;
    done[i] = true;
    left--;
    out[i] = soak::read_response(fds[i], &bufs[i], 0);
  };
  uint64_t end = soak::now_ms() + (uint64_t) timeout_ms;
  while (left > 0 && soak::now_ms() < end) {
    std::vector<pollfd> pfds;
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); i++) {
      take(i, false);
      if (done[i]) continue;
      pfds.push_back({fds[i], POLLIN, 0});
      which.push_back(i);
    }
    if (poll(pfds.data(), pfds.size(), 100) <= 0) continue;
    for (size_t k = 0; k < pfds.size(); k++) {
      if (pfds[k].revents == 0) continue;
      size_t i = which[k];
      char buf[4096];
      ssize_t n = recv(fds[i], buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) bufs[i].append(buf, (size_t) n);
      take(i, n == 0);
    }
  }
  return out;
}

TEST_P(Load, ThousandClientsAtOnce) {
  if (!soak::raise_fd_limit(2 * kClients + 256)) {
    if (vt::in_ci()) FAIL() << "descriptor limit too low for the load test under CI";
    GTEST_SKIP() << "the hard descriptor limit does not allow " << 2 * kClients << " sockets";
  }
  int port = serve(Server::HTTP);

  std::vector<int> fds;
  for (int i = 0; i < kClients; i++) {
    fds.push_back(s.client(port));
    ASSERT_GE(fds.back(), 0) << "client " << i;
  }
  ASSERT_TRUE(vt::wait_until([&] { return s.open == kClients; }, 10000)) << s.open;

  // Two rounds of requests on the same connections, all clients at once;
  // the second round pipelines two requests per client.
  std::vector<std::string> pending;
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int i = 0; i < kClients; i++) {
      std::string q = "c=" + std::to_string(i) + "&r=" + std::to_string(round);
      std::string req = soak::get_request("/hello?" + q);
      ASSERT_TRUE(soak::send_all(fds[i], round == 0 ? req : req + req));
    }
    for (int k = 0; k <= round; k++) {
      std::vector<Response> rs = read_responses(fds, pending, 20000);
      int wrong = 0;
      for (int i = 0; i < kClients; i++) {
        std::string q = "c=" + std::to_string(i) + "&r=" + std::to_string(round);
        bool ok = rs[i].status == 200 && rs[i].body == soak::hello_body(q);
        if (!ok && wrong++ < 3) {
          ADD_FAILURE() << "client " << i << ": " << rs[i].status << " " << rs[i].body;
        }
      }
      EXPECT_EQ(wrong, 0);
    }
  }
  EXPECT_EQ(s.max_open.load(), kClients);
  EXPECT_EQ(s.requests.load(), 3 * kClients);
  EXPECT_EQ(s.locked([&] { return s.errors.size(); }), 0u);
  for (int fd : fds) close(fd);
}

// Heads sent one byte per 100 ms hold their connections, but the server
// goes on serving others and answers each slow head once it is complete.
TEST_P(Load, SlowHeads) {
  int port = serve(Server::HTTP);
  Prober good(port);

  constexpr int kSlow = 20;
  std::vector<int> fds;
  std::vector<std::string> heads;
  for (int i = 0; i < kSlow; i++) {
    fds.push_back(s.client(port));
    ASSERT_GE(fds.back(), 0);
    heads.push_back("GET /hello?s=" + std::to_string(i % 10) + " HTTP/1.1\r\n\r\n");
  }
  // One more slow client gives up half-way through its head.
  int quitter = s.client(port);
  ASSERT_GE(quitter, 0);
  int quitter_port = soak::local_port(quitter);
  const std::string partial = "GET /hello?quit HTTP";
  for (size_t k = 0; k < heads[0].size(); k++) {
    for (int i = 0; i < kSlow; i++) ASSERT_TRUE(soak::send_all(fds[i], heads[i].substr(k, 1)));
    if (k < partial.size()) {
      ASSERT_TRUE(soak::send_all(quitter, partial.substr(k, 1)));
    } else if (k == partial.size()) {
      close(quitter);
    }
    usleep(100000);
  }
  for (int i = 0; i < kSlow; i++) {
    std::string pending;
    Response r = soak::read_response(fds[i], &pending, 5000);
    EXPECT_EQ(r.status, 200) << "slow client " << i;
    EXPECT_EQ(r.body, soak::hello_body("s=" + std::to_string(i % 10)));
    close(fds[i]);
  }
  EXPECT_TRUE(vt::wait_until([&] { return !s.has_peer(quitter_port); }));
  soak::expect_served(good, 50);
  EXPECT_EQ(s.locked([&] { return s.errors.size(); }), 0u);
}

// Clients that go away in the middle of a request or of a response, with
// an orderly end or a reset: the server drops each of them, files it was
// sending included, and serves the probes meanwhile.
TEST_P(Load, ClientsThatVanish) {
  big_file();
  int port = serve(Server::HTTP);
  Prober good(port);

  struct Case {
    const char *what;
    std::string sent;
    size_t read_first;  // bytes of the response read before going
    bool reset;
  } cases[] = {
      {"half a head, then an end", "GET /hello HTTP/1.1\r\nHo", 0, false},
      {"half a head, then a reset", "GET /hello HTTP/1.1\r\nHo", 0, true},
      {"part of a promised body, then an end",
       "POST /hello HTTP/1.1\r\nContent-Length: 100000\r\n\r\n0123456789", 0, false},
      {"part of a promised body, then a reset",
       "POST /hello HTTP/1.1\r\nContent-Length: 100000\r\n\r\n0123456789", 0, true},
      {"a 4 MB reply, read in part, then an end", soak::get_request("/big?n=4000000"), 65536,
       false},
      {"a 4 MB reply, unread, then a reset", soak::get_request("/big?n=4000000"), 0, true},
      {"an 8 MB file, read in part, then a reset", soak::get_request("/files/big.bin"), 65536,
       true},
      {"an 8 MB file, unread, then an end", soak::get_request("/files/big.bin"), 0, false},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    int fd = s.client(port);
    ASSERT_GE(fd, 0);
    int cport = soak::local_port(fd);
    ASSERT_TRUE(soak::send_all(fd, tc.sent));
    std::string got;
    if (tc.read_first > 0) {
      EXPECT_TRUE(soak::read_until(
          fd, &got, [&](const std::string &b) { return b.size() >= tc.read_first; }, 5000));
    } else {
      ASSERT_TRUE(vt::wait_until([&] { return s.has_peer(cport); }));
    }
    if (tc.reset) {
      soak::reset_close(fd);
    } else {
      close(fd);
    }
    EXPECT_TRUE(vt::wait_until([&] { return !s.has_peer(cport); }, 5000));
  }
  soak::expect_served(good, 1);
}

// A peer that sends requests and reads nothing. The library keeps every
// queued reply (its send buffer has no bound), so nothing is lost when the
// peer reads at last; a file is read from disk only as the peer takes it,
// so its transfer holds little memory. Others are served meanwhile.
TEST_P(Load, PeerThatNeverReads) {
  const std::string file = big_file();
  int port = serve(Server::HTTP);

  struct Case {
    const char *what;
    std::string uri;
    int pipelined;
    std::string body;   // of each response
    size_t min_queued;  // the server's send buffer holds at least this
    size_t max_queued;  // and at most this
  } cases[] = {
      {"64 replies of 64 KiB", "/big?n=65536", 64, soak::pattern(65536), 3 << 20, 5 << 20},
      // Sent by the kernel, the file queues nothing in the library.
      {"an 8 MiB file", "/files/big.bin", 1, file, GetParam() ? 0u : 1u, 64 << 10},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    Prober good(port);
    int fd = s.client(port, 4096);
    ASSERT_GE(fd, 0);
    int cport = soak::local_port(fd);
    auto buffers = [&](int size) {
      s.locked([&] { setsockopt(CX_FD(s.peer(cport)), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)); });
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    };
    // Small kernel buffers on both ends: what the peer does not take stays
    // with the library.
    ASSERT_TRUE(vt::wait_until([&] { return s.has_peer(cport); }));
    buffers(4096);
    std::string reqs;
    for (int i = 0; i < tc.pipelined; i++) reqs += soak::get_request(tc.uri);
    ASSERT_TRUE(soak::send_all(fd, reqs));
    // Stalled: the kernel buffers are full and the server holds the rest.
    // Its queue grows while replies are made: wait until it holds the least
    // the case needs and two more cycles of the server leave it as it is.
    auto held = [&] {
      return s.locked([&] {
        cx_connection *c = s.peer(cport);
        return c == nullptr ? (size_t) 0 : c->send.len;
      });
    };
    size_t queued = 0;
    EXPECT_TRUE(vt::wait_until([&] {
      size_t before = held();
      int cycles = s.cycles;
      if (before < tc.min_queued || !vt::wait_until([&] { return s.cycles >= cycles + 2; })) {
        return false;
      }
      queued = held();
      return queued == before;
    }, 10000));
    EXPECT_GE(queued, tc.min_queued);
    EXPECT_LE(queued, tc.max_queued);
    EXPECT_TRUE(vt::wait_until([&] { return good.ok() >= 10; }, 10000));
    soak::expect_served(good, 10);
    // The peer reads at last and gets every reply whole and in order.
    buffers(1 << 20);
    std::string pending;
    for (int i = 0; i < tc.pipelined; i++) {
      Response r = soak::read_response(fd, &pending, 20000);
      ASSERT_EQ(r.status, 200) << "reply " << i;
      ASSERT_TRUE(r.body == tc.body) << "reply " << i << " differs";
    }
    close(fd);
    EXPECT_TRUE(vt::wait_until([&] { return !s.has_peer(cport); }, 5000));
  }
  EXPECT_EQ(s.locked([&] { return s.errors.size(); }), 0u);
}

INSTANTIATE_TEST_SUITE_P(Settings, Load, ::testing::Bool(), soak::settings_name);

}  // namespace
