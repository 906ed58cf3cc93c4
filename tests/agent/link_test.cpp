// The cloud link of a simulated device, driven as a user runs it: the
// simulator as a child process against a test cloud on loopback.
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "../../src/agent/agent_internal.h"
#include "test_cloud.h"

namespace {

using vt::CloudTest;

// The agent's one-second tick, counted in its debug log ("ram: ..." each
// tick): waits until `more` ticks have passed since the call.
constexpr const char *kTickLine = "ram: ";
bool wait_ticks(vt::DeviceSim &device, size_t more) {
  // Lines already in the log are counted first, so only ticks after the call can satisfy the wait.
  // With a baseline of 7 and `more` = 3, the count must reach 10. The ten-second limit leaves
  // slack over the three one-second ticks that callers ask for.
  size_t seen = device.count(kTickLine);
  return vt::wait_until([&] { return device.count(kTickLine) >= seen + more; }, 10000);
}

// The test cloud takes the SNTP request but holds back the answer, which leaves the device running
// with an unset clock. Waiting for the request first shows that the device has got as far as
// asking, so the missing connection is not just a slow start.
TEST_F(CloudTest, ConnectsOnlyAfterTheFirstSntpAnswer) {
  cloud.sntp_hold(true);
  start_device({"--log-level", "3"});
  ASSERT_TRUE(vt::wait_until([&] { return cloud.sntp_requests() >= 1; }, 5000));
  ASSERT_TRUE(wait_ticks(sim, 3)) << sim.output();
  EXPECT_EQ(cloud.accepted(), 0) << "connected before the clock was set";
  cloud.sntp_hold(false);
  // The time starts at the release, since the device may link at once. The wait allows 3000 ms but
  // the check 2500 ms, so a slightly late link fails with its own message and the headers below
  // are still checked.
  auto released = std::chrono::steady_clock::now();
  ASSERT_TRUE(cloud.wait_links(1, 3000)) << sim.output();
  EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::milliseconds(2500));
  EXPECT_EQ(cloud.request_uri(), "/api/v2/rpc");
  EXPECT_EQ(cloud.header("Origin"), cloud.url());
  EXPECT_EQ(cloud.header("Authorization"), "Bearer secret");
  EXPECT_TRUE(sim.wait_output("velvo-sim: online"));
}

// A certificate must pass two separate checks, and each case breaks just one of them: the right CA
// with the wrong name, then the right name from a CA that the device was not given.
TEST_F(CloudTest, TlsAcceptsOnlyTheNamedHostOfItsCa) {
  vt::TempDir other_dir;
  vt::TestPki other(other_dir.path());
  ASSERT_TRUE(other.make_ca());
  ASSERT_TRUE(other.make_server("localhost"));
  ASSERT_TRUE(pki_->make_server("wrong.example", false));
  const struct {
    const char *what;
    std::string cert, key;
  } cases[] = {
      {"certificate for another name", pki_->cert("wrong.example"), pki_->key("wrong.example")},
      {"certificate from another CA", other.cert("localhost"), other.key("localhost")},
  };
  // A new cloud and a new device per case keep the counts of one case out of the next.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    vt::TestCloud bad;
    ASSERT_TRUE(bad.start(c.cert, c.key));
    vt::TempDir dir;
    vt::DeviceSim device;
    ASSERT_TRUE(device.start(dir.path(), {"--url", bad.url(), "--ca-file", pki_->ca_file(),
                                          "--sntp", bad.sntp_url(), "--password", "secret"}));
    // accepted() also counts connections that never become links. The second connection shows that
    // the device gave up on the first, so links() is not read while the first handshake is still
    // undecided.
    ASSERT_TRUE(vt::wait_until([&] { return bad.accepted() >= 2; }, 8000)) << device.output();
    EXPECT_EQ(bad.links(), 0);
    // An empty header means that no request carrying the password got through before the
    // certificate was refused.
    EXPECT_EQ(bad.header("Authorization"), "");
  }
}

TEST_F(CloudTest, ReconnectsSoonAfterTheCloudClosesTheLink) {
  start_linked();
  ASSERT_TRUE(sim.wait_output("velvo-sim: online"));
  EXPECT_EQ(sim.count("velvo-sim: link lost"), 0u);
  cloud.close_link();
  // The link has to be seen down before the clock starts. The count given to wait_links() runs
  // over the whole test, so 2 means the first link plus the new one.
  ASSERT_TRUE(cloud.wait_unlinked());
  auto closed = std::chrono::steady_clock::now();
  ASSERT_TRUE(cloud.wait_links(2, 3000)) << sim.output();
  EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::milliseconds(2500));
  EXPECT_TRUE(sim.wait_output("velvo-sim: link lost: the cloud closed the link"));
  // The second "online" line may reach the captured output after the cloud has seen the link,
  // hence a wait rather than a single look.
  EXPECT_TRUE(vt::wait_until([&] { return sim.count("velvo-sim: online") == 2; }));
}

// The cloud under a name that only the server of --dns knows (dnsmasq on
// loopback): the device looks it up there and links.
TEST_F(CloudTest, FindsTheCloudThroughTheGivenDnsServer) {
  VT_REQUIRE_PROGRAM("dnsmasq");
  const std::string name = "cloud.dns.test";
  // The device compares the certificate with the host name in its URL, so this server needs one
  // issued for the looked-up name, not for localhost.
  ASSERT_TRUE(pki_->make_server(name, false));
  vt::TestCloud named;
  ASSERT_TRUE(named.start(pki_->cert(name), pki_->key(name)));
  int port = vt::free_port_both();  // dnsmasq binds TCP and UDP
  ASSERT_GT(port, 0);
  vt::TempDir dns_dir;
  // The resolver, hosts and configuration options keep the machine's own settings out, so the name
  // is answered from --address alone. --no-daemon keeps the server in the process started here,
  // and --log-queries produces the line checked at the end.
  std::vector<std::string> argv = {
      vt::have_program("/usr/sbin/dnsmasq") ? "/usr/sbin/dnsmasq" : "dnsmasq",
      "--no-daemon", "--no-resolv", "--no-hosts", "--port=" + std::to_string(port),
      "--listen-address=127.0.0.1", "--bind-interfaces", "--address=/" + name + "/127.0.0.1",
      "--log-queries", "--pid-file=" + dns_dir.file("pid"), "--conf-file=/dev/null"};
  // When started as root, dnsmasq would otherwise switch to an unprivileged user.
  if (geteuid() == 0) argv.push_back("--user=root");
  vt::Process dns;
  ASSERT_TRUE(dns.start(argv, {}, dns_dir.file("dnsmasq.log")));
  // It says so once its sockets are bound.
  ASSERT_TRUE(vt::wait_until([&] { return dns.output().find("started") != std::string::npos; }))
      << dns.output();
  vt::TempDir dir;
  vt::DeviceSim device;
  ASSERT_TRUE(device.start(dir.path(), {"--url", named.url(name), "--ca-file", pki_->ca_file(),
                                        "--sntp", named.sntp_url(), "--password", "secret",
                                        "--dns", "udp://127.0.0.1:" + std::to_string(port)}));
  ASSERT_TRUE(named.wait_links(1, 10000)) << device.output() << dns.output();
  // The link alone does not tell which resolver was used; the logged query shows that the device
  // asked this server for an IPv4 address.
  EXPECT_NE(dns.output().find("query[A] " + name + " from 127.0.0.1"), std::string::npos)
      << dns.output();
  dns.kill(SIGTERM);
  dns.wait(5000);
}

// From the second failure on, the longest wait is 1000 ms times 2^(failures - 1), capped at 60000:
// 6 failures give 32000, while 7 would give 64000 and are cut to 60000. The row with 1000 failures
// checks that the doubling does not overflow.
TEST(LinkBackOff, WaitDoublesUpToAMinuteLessAQuarterAtRandom) {
  const struct {
    int failures;
    uint64_t longest;  // with no random part; a quarter less at most
  } cases[] = {{2, 2000}, {3, 4000}, {4, 8000}, {6, 32000}, {7, 60000}, {8, 60000}, {1000, 60000}};
  EXPECT_EQ(velvo::retry_delay_ms(1, 0), 0u) << "the first retry is the next tick's";
  EXPECT_EQ(velvo::retry_delay_ms(1, 1023), 0u);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(velvo::retry_delay_ms(c.failures, 0), c.longest);
    EXPECT_EQ(velvo::retry_delay_ms(c.failures, 1024), c.longest);  // only the low bits count
    // 1023 has all the counted low bits set and so takes off the most. For 2 failures the wait
    // must lie from 1500 up to, but not including, 2000 ms.
    EXPECT_GE(velvo::retry_delay_ms(c.failures, 1023), c.longest - c.longest / 4);
    EXPECT_LT(velvo::retry_delay_ms(c.failures, 1023), c.longest);
    EXPECT_LE(velvo::retry_delay_ms(c.failures, 0xffffffffu), c.longest);
  }
}

// A device that cannot link tries again soon once, then ever less often,
// and says why each attempt failed.
TEST_F(CloudTest, FailedLinksBackOffAndSayWhy) {
  vt::TempDir other_dir;
  vt::TestPki other(other_dir.path());
  ASSERT_TRUE(other.make_ca());
  ASSERT_TRUE(other.make_server("localhost"));
  vt::TestCloud untrusted;
  ASSERT_TRUE(untrusted.start(other.cert("localhost"), other.key("localhost")));
  vt::TempDir dir;
  vt::DeviceSim device;
  ASSERT_TRUE(device.start(dir.path(), {"--url", untrusted.url(), "--ca-file", pki_->ca_file(),
                                        "--sntp", untrusted.sntp_url(), "--password", "secret"}));
  std::vector<std::chrono::steady_clock::time_point> at;
  // Each poll adds one time stamp for every connection accepted since the last poll, so at[0]
  // belongs to attempt 1. A stamp can be late by up to one polling interval.
  ASSERT_TRUE(vt::wait_until(
      [&] {
        while ((int) at.size() < untrusted.accepted()) at.push_back(std::chrono::steady_clock::now());
        return at.size() >= 4;
      },
      20000))
      << device.output();
  // Attempt 2 follows at the next tick; 3 and 4 after at least 1.5 and 3 s.
  EXPECT_GE(at[3] - at[1], std::chrono::milliseconds(4400)) << device.output();
  EXPECT_TRUE(device.wait_output("velvo-sim: offline: TLS refused: the cloud's certificate is not "
                                 "trusted"))
      << device.output();
  EXPECT_NE(device.output().find("no link: TLS refused"), std::string::npos);
  EXPECT_NE(device.output().find("; next attempt in 2 s"), std::string::npos) << device.output();

  // Nothing listens: said so, with the URL.
  vt::TempDir dir2;
  vt::DeviceSim nobody;
  std::string url = "wss://localhost:" + std::to_string(vt::free_port()) + "/api/v2/rpc";
  // The device connects only once its clock is set, so it still needs a working SNTP server to get
  // as far as the refused connection.
  ASSERT_TRUE(nobody.start(dir2.path(), {"--url", url, "--ca-file", pki_->ca_file(), "--sntp",
                                         untrusted.sntp_url(), "--password", "secret"}));
  EXPECT_TRUE(nobody.wait_output("velvo-sim: offline: connection refused: no cloud listens at " + url))
      << nobody.output();
}

// The first case gives both sources, so its header shows that the file wins over the environment.
// The newline that ends the file must not become part of the password.
TEST_F(CloudTest, PasswordFromAFileOrTheEnvironment) {
  vt::TempDir dir;
  ASSERT_TRUE(vt::write_file(dir.file("pass"), "from-file\n"));
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char *header;
  } cases[] = {
      {{"--password-file", dir.file("pass")}, {"VELVO_DEVICE_PASSWORD=from-env"}, "Bearer from-file"},
      {{}, {"VELVO_DEVICE_PASSWORD=from-env"}, "Bearer from-env"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.header);
    vt::TestCloud net;
    ASSERT_TRUE(net.start(pki_->cert("localhost"), pki_->key("localhost")));
    vt::TempDir data_dir;
    std::vector<std::string> args = {"--url", net.url(), "--ca-file", pki_->ca_file(), "--sntp",
                                     net.sntp_url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    vt::DeviceSim device;
    ASSERT_TRUE(device.start(data_dir.path(), args, c.env));
    ASSERT_TRUE(net.wait_links(1, 8000)) << device.output();
    EXPECT_EQ(net.header("Authorization"), c.header);
  }
  vt::DeviceSim none;
  ASSERT_TRUE(none.start(dir.file("d"), {"--password-file", dir.file("missing")}));
  // wait_exit() yields a wait status, which holds the exit code in its second byte; shifting by 8
  // leaves the 2.
  EXPECT_EQ(none.wait_exit(5000) >> 8, 2);
  EXPECT_NE(none.output().find("cannot read a password from"), std::string::npos);
}

TEST_F(CloudTest, ConfiguredUrlAndPasswordWinOverBuiltIns) {
  // The file has to exist before the device starts. The command line names a different URL, on
  // port 1, so a link to this cloud already shows that the configured URL was used.
  ASSERT_TRUE(vt::write_file(cfg(), "velvo.url " + cloud.url() + "\ndevice.pass cfgpass\n"));
  start_device({"--url", "wss://localhost:1/api/v2/rpc", "--password", "initpass"});
  ASSERT_TRUE(cloud.wait_links(1, 8000)) << sim.output();
  EXPECT_EQ(cloud.header("Authorization"), "Bearer cfgpass");
  EXPECT_EQ(sim.output().find("cfgpass"), std::string::npos) << "password logged";
}

// Without TLS the password goes only to a loopback host.
TEST_F(CloudTest, PlainLinkOnlyToLoopback) {
  vt::TestCloud plain;
  ASSERT_TRUE(plain.start());
  {
    // The first device has its own scope, so it is gone before the second starts and the count of
    // accepted connections stays at 1.
    vt::DeviceSim device;
    ASSERT_TRUE(device.start(data.path(), {"--url", plain.url("127.0.0.1"), "--sntp",
                                           plain.sntp_url(), "--password", "secret"}));
    ASSERT_TRUE(plain.wait_links(1, 8000)) << device.output();
    EXPECT_EQ(plain.header("Authorization"), "Bearer secret");
  }
  vt::TempDir dir;
  vt::DeviceSim device;
  std::string url = plain.url("0.0.0.0");
  ASSERT_TRUE(device.start(dir.path(), {"--url", url, "--sntp", plain.sntp_url(), "--password",
                                        "secret", "--log-level", "3"}));
  ASSERT_TRUE(device.wait_output("not connecting to " + url)) << device.output();
  // Three more ticks give the device the chance to try or complain again; the message must still
  // appear once, not once per tick.
  ASSERT_TRUE(wait_ticks(device, 3)) << device.output();
  EXPECT_EQ(device.count("not connecting to"), 1u);
  EXPECT_EQ(plain.accepted(), 1);  // only the first device's
}

TEST_F(CloudTest, AsksAgainWhenTheFirstSntpAnswerIsLost) {
  // A link needs a set clock, so linking at all shows that a later request was answered after the
  // first went without a reply.
  cloud.sntp_drop(1);
  start_device();
  ASSERT_TRUE(cloud.wait_links(1, 10000)) << sim.output();
  EXPECT_GE(cloud.sntp_requests(), 2);
}

TEST_F(CloudTest, ResynchronisesAtEachFullHour) {
  // Two and a half seconds before 01:00 on the first day: the ticks fall
  // between whole seconds, so one of them reads 3600 exactly.
  cloud.sntp_time(3597500);
  start_linked();
  ASSERT_TRUE(sim.wait_output("SNTP: setting time to 3597.500"));
  // The second request is due about 2.5 s after the first answer, when the clock reads 3600. An
  // agent that counted an hour from its own start would not ask within these 10 s.
  EXPECT_TRUE(vt::wait_until([&] { return cloud.sntp_requests() >= 2; }, 10000))
      << sim.output();
}

// On loopback a connect is accepted or refused at once, so the blocking call needs no timeout.
// Should socket() fail, connect() fails on the -1 and the result is false.
bool can_connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons((uint16_t) port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, (struct sockaddr *) &sin, sizeof(sin)) == 0;
  close(fd);
  return ok;
}

// State 1 is the access point, where the provisioning port opens and the device asks for neither
// time nor cloud. State 2 is a joined network, where it links and that port stays closed. The last
// case gives two SSIDs, and the configured one wins.
TEST_F(CloudTest, NetworkStartWithAndWithoutCredentials) {
  const struct {
    const char *what;
    std::vector<std::string> args;
    const char *config;
    const char *wifi_line;
    int state;
  } cases[] = {
      {"no SSID: access point", {"--wifi"}, "", "Wi-Fi start, ssid (none: access point)", 1},
      {"SSID given", {"--ssid", "net"}, "", "Wi-Fi start, ssid net", 2},
      {"SSID configured", {"--ssid", "net"}, "wifi.sta.ssid cfgnet\n", "Wi-Fi start, ssid cfgnet",
       2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    vt::TestCloud net;
    ASSERT_TRUE(net.start(pki_->cert("localhost"), pki_->key("localhost")));
    vt::TempDir dir;
    ASSERT_TRUE(vt::write_file(dir.file("velvo.cfg"), c.config));
    int port = vt::free_port();
    std::vector<std::string> args = {"--url", net.url(), "--ca-file", pki_->ca_file(),
                                     "--sntp", net.sntp_url(), "--password", "secret",
                                     "--provision-url", "http://127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    vt::DeviceSim device;
    ASSERT_TRUE(device.start(dir.path(), args));
    EXPECT_TRUE(device.wait_output(c.wifi_line)) << device.output();
    EXPECT_TRUE(device.wait_output(c.state == 1 ? "velvo-sim: access point"
                                                : "velvo-sim: network up"));
    if (c.state == 1) {
      // The port may open slightly after the access point is reported, so it is polled.
      EXPECT_TRUE(vt::wait_until([&] { return can_connect(port); }, 3000));
      EXPECT_EQ(net.sntp_requests(), 0);
      EXPECT_EQ(net.accepted(), 0);
    } else {
      EXPECT_TRUE(net.wait_links(1, 8000)) << device.output();
      // Looked at only after the link is up, so the device has had time to open the port if it
      // were going to.
      EXPECT_FALSE(can_connect(port));
    }
  }
}

}  // namespace
