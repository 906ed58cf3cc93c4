// The cloud link of a simulated device, driven as a user runs it: the
// simulator as a child process against a test cloud on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "test_cloud.h"

namespace {

using vt::CloudTest;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST_F(CloudTest, ConnectsOnlyAfterTheFirstSntpAnswer) {
  cloud.sntp_hold(true);
  start_device();
  ASSERT_TRUE(vt::wait_until([&] { return cloud.sntp_requests() >= 1; }, 5000));
  sleep_ms(2500);
  EXPECT_EQ(cloud.accepted(), 0) << "connected before the clock was set";
  cloud.sntp_hold(false);
  auto released = std::chrono::steady_clock::now();
  ASSERT_TRUE(cloud.wait_links(1, 3000)) << sim.output();
  EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::milliseconds(2500));
  EXPECT_EQ(cloud.request_uri(), "/api/v2/rpc");
  EXPECT_EQ(cloud.header("Origin"), cloud.url());
  EXPECT_EQ(cloud.header("Authorization"), "Bearer secret");
  EXPECT_TRUE(sim.wait_output("velvo-sim: event 3, state 3"));
}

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
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    vt::TestCloud bad;
    ASSERT_TRUE(bad.start(c.cert, c.key));
    vt::TempDir dir;
    vt::DeviceSim device;
    ASSERT_TRUE(device.start(dir.path(), {"--url", bad.url(), "--ca-file", pki_->ca_file(),
                                          "--sntp", bad.sntp_url(), "--password", "secret"}));
    ASSERT_TRUE(vt::wait_until([&] { return bad.accepted() >= 2; }, 8000)) << device.output();
    EXPECT_EQ(bad.links(), 0);
    EXPECT_EQ(bad.header("Authorization"), "");
  }
}

TEST_F(CloudTest, ReconnectsSoonAfterTheCloudClosesTheLink) {
  start_linked();
  ASSERT_TRUE(sim.wait_output("velvo-sim: event 3, state 3"));
  EXPECT_EQ(sim.count("velvo-sim: event 2, state 2"), 0u);
  cloud.close_link();
  ASSERT_TRUE(cloud.wait_unlinked());
  auto closed = std::chrono::steady_clock::now();
  ASSERT_TRUE(cloud.wait_links(2, 3000)) << sim.output();
  EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::milliseconds(2500));
  EXPECT_TRUE(sim.wait_output("velvo-sim: event 2, state 2"));
  EXPECT_TRUE(vt::wait_until([&] { return sim.count("velvo-sim: event 3, state 3") == 2; }));
}

TEST_F(CloudTest, ConfiguredUrlAndPasswordWinOverBuiltIns) {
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
                                        "secret"}));
  ASSERT_TRUE(device.wait_output("not connecting to " + url)) << device.output();
  sleep_ms(2500);
  EXPECT_EQ(device.count("not connecting to"), 1u);
  EXPECT_EQ(plain.accepted(), 1);  // only the first device's
}

TEST_F(CloudTest, AsksAgainWhenTheFirstSntpAnswerIsLost) {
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
  EXPECT_TRUE(vt::wait_until([&] { return cloud.sntp_requests() >= 2; }, 10000))
      << sim.output();
}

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
    std::string event = "velvo-sim: event " + std::to_string(c.state);
    EXPECT_TRUE(device.wait_output(event + ", state " + std::to_string(c.state)));
    if (c.state == 1) {
      EXPECT_TRUE(vt::wait_until([&] { return can_connect(port); }, 3000));
      EXPECT_EQ(net.sntp_requests(), 0);
      EXPECT_EQ(net.accepted(), 0);
    } else {
      EXPECT_TRUE(net.wait_links(1, 8000)) << device.output();
      EXPECT_FALSE(can_connect(port));
    }
  }
}

}  // namespace
