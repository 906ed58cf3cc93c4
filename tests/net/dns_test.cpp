// The DNS stub resolver: the reply parser on captured and crafted messages,
// the lookup flow against a resolver scripted on the library's own UDP
// listener, and real lookups through dnsmasq on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cx.h"
#include "event_recorder.h"
#include "testutil.h"
#include "../cases/net/dns_messages.h"
#include "cases_gtest.h"

namespace {

using namespace dns_msg;
using vt::LogCapture;

class Dns : public vt::NetTest {
 protected:
  Dns() {
    resolver = listen("udp://127.0.0.1:0");
    resolver6 = listen("udp://127.0.0.1:0");
    target = listen("tcp://127.0.0.1:0");
    // Both slots stay on loopback: no lookup may leave this machine.
    url4 = url_of(resolver, "udp");
    url6 = url_of(resolver6, "udp");
    mgr.dns4.url = url4.c_str();
    mgr.dns6.url = url6.c_str();
    on = [this](cx_connection *c, int ev, void *data) {
      if (ev == CX_EV_READ && (c == resolver || c == resolver6)) {
        const cx_str *s = static_cast<const cx_str *>(data);
        std::string q(s->ptr, s->len);
        (c == resolver ? queries : queries6).push_back(q);
        std::string reply = answer ? answer(q) : std::string();
        if (!reply.empty()) cx_send(c, reply.data(), reply.size());
      }
      if (also) also(c, ev, data);
    };
  }

  // A lookup of name by a TCP client of the target listener.
  cx_connection *lookup(const std::string &name) {
    return connect("tcp://" + name + ":" + std::to_string(cx_ntohs(target->loc.port)));
  }
  // A reply to query that gives ip as the first question's address.
  static std::string a_reply(const std::string &query, const std::string &ip4) {
    return header(txnid_of(query), 1, 1) + query.substr(12) + record(ptr(kQName), 1, ip4);
  }
  bool closed(unsigned long id) const { return count(id, CX_EV_CLOSE) > 0; }
  std::string error_of(unsigned long id) const {
    const vt::Event *e = first(id, CX_EV_ERROR);
    return e != nullptr ? e->data : "";
  }

  cx_connection *resolver, *resolver6, *target;
  std::string url4, url6;
  std::vector<std::string> queries, queries6;
  std::function<std::string(const std::string &)> answer;
  std::function<void(cx_connection *, int, void *)> also;  // more checks per event
};

TEST_F(Dns, CnameThenAConnectsToTheAddress) {
  answer = [](const std::string &query) {
    unsigned data = (unsigned) query.size() + 12;  // CNAME data behind its record header
    return header(txnid_of(query), 1, 2) + query.substr(12) +
           record(ptr(kQName), 5, labels("real.test")) + record(ptr(data), 1, ipv4(127, 0, 0, 1));
  };
  LogCapture log("3");
  cx_connection *c = lookup("alias.test");
  unsigned long id = c->id;
  EXPECT_TRUE(c->is_resolving);
  EXPECT_EQ(count(id, CX_EV_RESOLVE), 0);
  ASSERT_TRUE(poll_until([&] { return count(id, CX_EV_CONNECT) && who(CX_EV_ACCEPT); }));
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0], header(1, 1, 0, 0x0100) + question(labels("alias.test")));
  EXPECT_EQ(queries6.size(), 0u);
  EXPECT_EQ(cx_ntohs(c->rem.port), cx_ntohs(target->loc.port));
  EXPECT_EQ(error_of(id), "");
  EXPECT_NE(log.text().find(std::to_string(id) + " real.test is 127.0.0.1\n"), std::string::npos)
      << log.text();
  EXPECT_EQ(mgr.active_dns_requests, nullptr);
}

TEST_F(Dns, NumericHostsSendNoQuery) {
  for (const char *host : {"localhost", "127.0.0.1", ""}) {
    SCOPED_TRACE(host);
    cx_connection *c = lookup(host);
    EXPECT_EQ(count(c->id, CX_EV_RESOLVE), 1);  // before cx_connect returned
    EXPECT_FALSE(c->is_resolving);
  }
  poll();
  EXPECT_EQ(mgr.dns4.c, nullptr);
  EXPECT_TRUE(queries.empty());
}

TEST_F(Dns, QueryEncoding) {
  std::string long_name;
  for (int i = 0; i < 26; i++) long_name += "abcdefghi.";
  long_name.pop_back();  // 26 labels, 259 characters
  std::string first25;
  for (int i = 0; i < 25; i++) first25 += "\x09" "abcdefghi";
  struct Case {
    std::string name;
    bool ipv6;
    std::string qname;
    unsigned qtype;
  } cases[] = {
      {"www.example.test", false, "\3www\7example\4test", 1},
      {"single", false, "\6single", 1},
      {"six.test", true, "\3six\4test", 28},
      // Cut after the last dot within the first 251 characters.
      {long_name, false, first25, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    queries.clear(), queries6.clear();
    mgr.use_dns6 = k.ipv6;
    lookup(k.name);
    ASSERT_TRUE(poll_until([&] { return queries.size() + queries6.size() == 1; }));
    const std::string &q = k.ipv6 ? queries6.at(0) : queries.at(0);
    EXPECT_EQ(q, header(txnid_of(q), 1, 0, 0x0100) + k.qname + std::string(1, '\0') +
                     be16(k.qtype) + be16(1));
  }
}

TEST_F(Dns, TransactionIdsFollowTheNewestRequest) {
  std::vector<unsigned long> ids;
  for (const char *name : {"one.test", "two.test"}) ids.push_back(lookup(name)->id);
  ASSERT_TRUE(poll_until([&] { return queries.size() == 2; }));
  EXPECT_EQ(txnid_of(queries[0]), 1u);
  EXPECT_EQ(txnid_of(queries[1]), 2u);
  // Answered in reverse order: matched by id, not by arrival.
  for (int i = 1; i >= 0; i--) {
    std::string reply = a_reply(queries[i], ipv4(127, 0, 0, 1));
    cx_send(resolver, reply.data(), reply.size());
  }
  ASSERT_TRUE(poll_until([&] { return count(ids[0], CX_EV_CONNECT) && count(ids[1], CX_EV_CONNECT); }));
  lookup("three.test");
  ASSERT_TRUE(poll_until([&] { return queries.size() == 3; }));
  EXPECT_EQ(txnid_of(queries[2]), 1u);
}

// Replies that do not parse are stray: the connection waits for its
// time-out, which comes after dnstimeout and within a few poll cycles.
TEST_F(Dns, UnparsableRepliesLeaveTheRequestToTimeOut) {
  mgr.dnstimeout = 300;
  struct Case {
    const char *what;
    std::function<std::string(const std::string &)> reply;
  } cases[] = {
      {"eleven answers",
       [](const std::string &query) {
         std::string r = header(txnid_of(query), 1, 11) + query.substr(12);
         for (int i = 0; i < 11; i++) r += record(ptr(kQName), 1, ipv4(127, 0, 0, 1));
         return r;
       }},
      {"two questions",
       [](const std::string &query) {
         return header(txnid_of(query), 2, 1) + query.substr(12) + query.substr(12) +
                record(ptr(kQName), 1, ipv4(127, 0, 0, 1));
       }},
      {"six nested pointers",
       [](const std::string &query) {
         std::string r = nested_pointers(6);
         return be16(txnid_of(query)) + r.substr(2);
       }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    answer = k.reply;
    LogCapture log("1");
    uint64_t start = cx_millis();
    uint64_t failed_at = 0;
    cx_connection *c = lookup("slow.test");
    unsigned long id = c->id;
    also = [id, &failed_at](cx_connection *conn, int ev, void *) {
      if (conn->id == id && ev == CX_EV_ERROR) failed_at = cx_millis();
    };
    ASSERT_TRUE(poll_until([&] { return log.text().find("stray DNS reply") != std::string::npos; }));
    EXPECT_NE(log.text().find("Unexpected DNS response:\n0000   "), std::string::npos) << log.text();
    EXPECT_EQ(find(id), c);
    EXPECT_TRUE(c->is_resolving);
    ASSERT_TRUE(poll_until([&] { return closed(id); }));
    EXPECT_EQ(error_of(id), "DNS timeout");
    EXPECT_EQ(count(id, CX_EV_ERROR), 1);
    EXPECT_GE(failed_at, start + 300);
    EXPECT_LT(failed_at, start + 300 + 500);
    EXPECT_EQ(mgr.active_dns_requests, nullptr);
    also = nullptr;
  }
}

TEST_F(Dns, NoReplyTimesOut) {
  mgr.dnstimeout = 200;
  uint64_t start = cx_millis();
  cx_connection *c = lookup("silent.test");
  unsigned long id = c->id;
  ASSERT_TRUE(poll_until([&] { return closed(id); }));
  EXPECT_GE(cx_millis(), start + 200);
  EXPECT_EQ(codes(id), (std::vector<int>{CX_EV_OPEN, CX_EV_ERROR, CX_EV_CLOSE}));
  EXPECT_EQ(error_of(id), "DNS timeout");
  EXPECT_EQ(queries.size(), 1u);
}

TEST_F(Dns, ReplyForAnUnknownTxnidIsStray) {
  LogCapture log("1");
  cx_connection *c = lookup("wait.test");
  unsigned long id = c->id;
  ASSERT_TRUE(poll_until([&] { return queries.size() == 1; }));
  std::string wrong = a_reply(queries[0], ipv4(127, 0, 0, 1));
  wrong[1] ^= 0x55;
  cx_send(resolver, wrong.data(), wrong.size());
  ASSERT_TRUE(poll_until([&] { return log.text().find("stray DNS reply") != std::string::npos; }));
  EXPECT_EQ(log.text().find("Unexpected"), std::string::npos) << log.text();
  EXPECT_TRUE(c->is_resolving);
  std::string right = a_reply(queries[0], ipv4(127, 0, 0, 1));
  cx_send(resolver, right.data(), right.size());
  ASSERT_TRUE(poll_until([&] { return count(id, CX_EV_CONNECT) > 0; }));
}

// A well-formed reply from another port is not the resolver's: dropped,
// and the next query still goes to the resolver.
TEST_F(Dns, ReplyFromAnotherPortIsStray) {
  cx_connection *other = listen("udp://127.0.0.1:0");
  LogCapture log("1");
  cx_connection *c = lookup("first.test");
  unsigned long id = c->id;
  ASSERT_TRUE(poll_until([&] { return queries.size() == 1; }));
  ASSERT_NE(mgr.dns4.c, nullptr);
  other->rem.ip = cx_htonl(0x7f000001);
  other->rem.port = mgr.dns4.c->loc.port;
  std::string forged = a_reply(queries[0], ipv4(127, 0, 0, 1));
  ASSERT_TRUE(cx_send(other, forged.data(), forged.size()));
  ASSERT_TRUE(poll_until([&] { return log.text().find("stray DNS reply") != std::string::npos; }));
  for (int i = 0; i < 3; i++) poll();
  EXPECT_TRUE(c->is_resolving);
  EXPECT_EQ(count(id, CX_EV_RESOLVE), 0);

  lookup("second.test");
  ASSERT_TRUE(poll_until([&] { return queries.size() == 2; }));
  EXPECT_EQ(count(other->id, CX_EV_READ), 0);
  answer = [](const std::string &q) { return a_reply(q, ipv4(127, 0, 0, 1)); };
  std::string right = a_reply(queries[0], ipv4(127, 0, 0, 1));
  cx_send(resolver, right.data(), right.size());
  ASSERT_TRUE(poll_until([&] { return count(id, CX_EV_CONNECT) > 0; }));
}

TEST_F(Dns, ReplyWithoutAddressFailsTheLookup) {
  answer = [](const std::string &query) {
    return header(txnid_of(query), 1, 1) + query.substr(12) + record(ptr(kQName), 5, labels("gone.test"));
  };
  unsigned long id = lookup("nowhere.test")->id;
  ASSERT_TRUE(poll_until([&] { return closed(id); }));
  EXPECT_EQ(error_of(id), "nowhere.test DNS lookup failed");
}

TEST_F(Dns, ResolverClosingFailsEveryWaitingLookup) {
  unsigned long a = lookup("a.test")->id, b = lookup("b.test")->id;
  ASSERT_TRUE(poll_until([&] { return queries.size() == 2; }));
  unsigned long old = mgr.dns4.c->id;
  mgr.dns4.c->is_closing = 1;
  ASSERT_TRUE(poll_until([&] { return closed(a) && closed(b); }));
  EXPECT_EQ(error_of(a), "DNS error");
  EXPECT_EQ(error_of(b), "DNS error");
  EXPECT_EQ(mgr.dns4.c, nullptr);
  EXPECT_EQ(mgr.active_dns_requests, nullptr);
  // The next lookup opens a fresh resolver connection.
  answer = [](const std::string &q) { return a_reply(q, ipv4(127, 0, 0, 1)); };
  unsigned long c = lookup("c.test")->id;
  ASSERT_TRUE(poll_until([&] { return count(c, CX_EV_CONNECT) > 0; }));
  ASSERT_NE(mgr.dns4.c, nullptr);
  EXPECT_NE(mgr.dns4.c->id, old);
}

// A connection closed while it waits takes its request with it; the late
// reply is stray.
TEST_F(Dns, ClosingAWaitingConnectionCancelsItsRequest) {
  cx_connection *c = lookup("late.test");
  unsigned long id = c->id;
  ASSERT_TRUE(poll_until([&] { return queries.size() == 1; }));
  c->is_closing = 1;
  ASSERT_TRUE(poll_until([&] { return closed(id); }));
  EXPECT_EQ(mgr.active_dns_requests, nullptr);
  LogCapture log("1");
  std::string reply = a_reply(queries[0], ipv4(127, 0, 0, 1));
  cx_send(resolver, reply.data(), reply.size());
  ASSERT_TRUE(poll_until([&] { return log.text().find("stray DNS reply") != std::string::npos; }));
}

TEST_F(Dns, Ipv6LookupGoesThroughTheSecondSlot) {
  mgr.use_dns6 = true;
  answer = [](const std::string &query) {
    return header(txnid_of(query), 1, 1) + query.substr(12) + record(ptr(kQName), 28, ipv6_loopback());
  };
  cx_addr resolved_to = {};
  also = [&resolved_to](cx_connection *c, int ev, void *) {
    if (ev == CX_EV_RESOLVE) resolved_to = c->rem;
  };
  unsigned long id = lookup("six.test")->id;
  ASSERT_TRUE(poll_until([&] { return count(id, CX_EV_RESOLVE) > 0; }));
  ASSERT_EQ(queries6.size(), 1u);
  EXPECT_TRUE(queries.empty());
  EXPECT_NE(mgr.dns6.c, nullptr);
  EXPECT_EQ(mgr.dns4.c, nullptr);
  EXPECT_EQ(queries6[0].substr(queries6[0].size() - 4), be16(28) + be16(1));
  char buf[64];
  EXPECT_STREQ(cx_straddr(&resolved_to, buf, sizeof(buf)),
               ("[0:0:0:0:0:0:0:1]:" + std::to_string(cx_ntohs(target->loc.port))).c_str());
}

TEST_F(Dns, UnusableResolverSlots) {
  struct Case {
    const char *url;
    std::vector<std::string> errors;
  } cases[] = {
      {nullptr, {"DNS server URL is NULL. Call cx_mgr_init()", "resolver"}},
      // The resolver's own name cannot be looked up.
      {"udp://resolver.test:53", {"resolver"}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.url ? k.url : "null");
    mgr.dns4.url = k.url;
    cx_connection *c = lookup("any.test");
    unsigned long id = c->id;
    std::vector<std::string> errors;
    for (const vt::Event &e : events)
      if (e.id == id && e.ev == CX_EV_ERROR) errors.push_back(e.data);
    EXPECT_EQ(errors, k.errors);
    EXPECT_EQ(mgr.dns4.c, nullptr);
    ASSERT_TRUE(poll_until([&] { return closed(id); }));
  }
  EXPECT_TRUE(queries.empty());
}

// --- Real lookups through dnsmasq ---------------------------------------------

// True once a resolver on 127.0.0.1:port answers a query.
bool answers(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons((uint16_t) port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string q = header(99, 1, 0, 0x0100) + question(labels("example.test"));
  sendto(fd, q.data(), q.size(), 0, (sockaddr *) &sin, sizeof(sin));
  pollfd p = {fd, POLLIN, 0};
  bool ok = poll(&p, 1, 100) == 1;
  close(fd);
  return ok;
}

class DnsPeer : public vt::NetTest {
 protected:
  void SetUp() override {
    VT_REQUIRE_PROGRAM("dnsmasq");
    int port = vt::free_port_both();  // dnsmasq binds TCP and UDP
    ASSERT_GT(port, 0);
    std::vector<std::string> argv = {
        vt::have_program("/usr/sbin/dnsmasq") ? "/usr/sbin/dnsmasq" : "dnsmasq",
        "--no-daemon", "--no-resolv", "--no-hosts", "--port=" + std::to_string(port),
        "--listen-address=127.0.0.1", "--bind-interfaces",
        "--address=/example.test/127.0.0.1", "--address=/example.test/::1",
        "--pid-file=" + dir.file("pid"), "--conf-file=/dev/null"};
    if (geteuid() == 0) argv.push_back("--user=root");
    ASSERT_TRUE(peer.start(argv, {}, dir.file("dnsmasq.log")));
    ASSERT_TRUE(vt::wait_until([&] { return answers(port) || !peer.running(); }, 10000));
    ASSERT_TRUE(peer.running()) << peer.output();
    url = "udp://127.0.0.1:" + std::to_string(port);
    mgr.dns4.url = mgr.dns6.url = url.c_str();
  }
  void TearDown() override {
    peer.kill(SIGTERM);
    peer.wait(5000);
  }

  vt::TempDir dir;
  vt::Process peer;
  std::string url;
};

TEST_F(DnsPeer, ConnectByNameReachesALocalListener) {
  struct Case {
    bool ipv6;
    const char *listen_url, *host;
  } cases[] = {
      {false, "tcp://127.0.0.1:0", "www.example.test"},
      {true, "tcp://[::1]:0", "example.test"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.listen_url);
    mgr.use_dns6 = k.ipv6;
    events.clear();
    cx_connection *lsn = listen(k.listen_url);
    if (lsn == nullptr && k.ipv6) {
      std::printf("no IPv6 loopback here: AAAA connect case not run\n");
      continue;
    }
    ASSERT_NE(lsn, nullptr);
    cx_connection *c = connect("tcp://" + std::string(k.host) + ":" + std::to_string(cx_ntohs(lsn->loc.port)));
    unsigned long id = c->id;
    EXPECT_TRUE(c->is_resolving);
    ASSERT_TRUE(poll_until([&] { return count(id, CX_EV_CONNECT) && who(CX_EV_ACCEPT); }));
    EXPECT_EQ(c->rem.is_ip6, k.ipv6);
    cx_send(c, "hello", 5);
    unsigned long acc = who(CX_EV_ACCEPT);
    ASSERT_TRUE(poll_until([&] { return received(acc) == "hello"; }));
    lsn->is_closing = 1;
    c->is_closing = 1;
  }
}

TEST_F(DnsPeer, AaaaAnswerAndRefusedName) {
  mgr.use_dns6 = true;
  cx_addr got = {};
  on = [&](cx_connection *c, int ev, void *) {
    if (ev == CX_EV_RESOLVE) got = c->rem;
  };
  unsigned long six = connect("udp://example.test:9")->id;
  ASSERT_TRUE(poll_until([&] { return count(six, CX_EV_RESOLVE) > 0; }));
  char buf[64];
  EXPECT_STREQ(cx_straddr(&got, buf, sizeof(buf)), "[0:0:0:0:0:0:0:1]:9");
  // With no upstream, names outside its records are refused.
  mgr.use_dns6 = false;
  unsigned long none = connect("udp://other.invalid:9")->id;
  ASSERT_TRUE(poll_until([&] { return count(none, CX_EV_CLOSE) > 0; }));
  ASSERT_NE(first(none, CX_EV_ERROR), nullptr);
  EXPECT_TRUE(first(none, CX_EV_ERROR)->data.ends_with("DNS lookup failed"))
      << first(none, CX_EV_ERROR)->data;
}

}  // namespace

// The reply parser's cases are in tests/cases/net/dns_cases.cpp, shared with
// the Cortex-M test program.
VELVO_CASES(dns_cases);
