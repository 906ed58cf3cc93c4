// The provisioning endpoint of a device in access-point state, called with
// curl: the key, the credentials, the replies and the restart into
// station mode.
#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "tarn.h"
#include "test_cloud.h"

namespace {

using vt::CloudTest;
using vt::config_value;

// A default reply counts as failed, so the early returns in curl() need no further marking.
struct HttpReply {
  std::string head, body;
  bool ok = false;
};

// curl -i against url, with body as data (POST) when it is given.
HttpReply curl(const std::string &url, const std::string *body = nullptr) {
  // The body goes through a file, so its quotes and line breaks need no escaping for the shell,
  // and --data-binary sends them unchanged.
  vt::TempDir dir;
  std::string cmd = "curl -s -i --max-time 5 ";
  if (body != nullptr) {
    if (!vt::write_file(dir.file("body"), *body)) return {};
    cmd += "-H 'Content-Type: application/json' --data-binary @" + dir.file("body") + " ";
  }
  cmd += "'" + url + "' > " + dir.file("out") + " 2>/dev/null";
  HttpReply r;
  // Without -f curl also exits with 0 on an HTTP error status, so ok says only that a reply came;
  // call() checks the status line itself.
  r.ok = system(cmd.c_str()) == 0;
  std::string out = vt::read_file(dir.file("out"));
  size_t end = out.find("\r\n\r\n");
  // Output without the blank line after the head is no full reply, so ok is dropped even if curl
  // succeeded.
  if (end == std::string::npos) return HttpReply{};
  // Two of the four characters stay with the head, so its last header also ends in a line break
  // and can be found by the same search pattern as the others.
  r.head = out.substr(0, end + 2);
  r.body = out.substr(end + 4);
  return r;
}

class Provisioning : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    // A fatal failure or a skip in the base SetUp() only returns from that function; without this
    // check the device would be started on a broken fixture.
    if (HasFatalFailure() || IsSkipped()) return;
    VT_REQUIRE_PROGRAM("curl");
    base = "http://127.0.0.1:" + std::to_string(vt::free_port());
    start_device({"--wifi", "--provision-url", base});
    ASSERT_TRUE(sim.wait_output("velvo-sim: access point")) << sim.output();
    // The log line alone does not prove that the endpoint answers, so it is polled until one
    // request succeeds.
    ASSERT_TRUE(vt::wait_until([&] { return curl(base + "/GetKey").ok; }, 5000))
        << sim.output();
  }
  // Checks the head every reply has; returns the body.
  std::string call(const std::string &path, const std::string *body = nullptr) {
    HttpReply r = curl(base + path, body);
    EXPECT_TRUE(r.ok) << path;
    EXPECT_EQ(r.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.head;
    EXPECT_NE(r.head.find("\r\nAccess-Control-Allow-Origin: *\r\n"), std::string::npos)
        << r.head;
    EXPECT_NE(r.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    // The stated length must match the bytes that curl really received.
    EXPECT_NE(r.head.find("\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n"),
              std::string::npos)
        << r.head;
    return r.body;
  }
  std::string base;
};

TEST_F(Provisioning, RefusesIncompleteSetups) {
  // The cases share one device and one configuration file, so their order matters: home is stored
  // by the case with an SSID only, survives the refused line break, and is replaced by net in the
  // last case. A valid SSID is stored even when the reply is an error.
  const struct {
    const char *what, *path;
    const char *body;  // null: a GET without body
    const char *reply;
    const char *ssid;  // stored afterwards
  } cases[] = {
      {"root", "/", nullptr, "{\"error\":\"use /setup endpoint\"}\n", ""},
      {"no body", "/setup", nullptr, "{\"error\":\"use /setup endpoint\"}\n", ""},
      {"empty body", "/setup", "", "{\"error\":\"use /setup endpoint\"}\n", ""},
      {"not JSON", "/setup", "ssid=home", "{\"error\":\"set ssid and pass\"}\n", ""},
      {"ssid only", "/setup", "{\"ssid\":\"home\"}", "{\"error\":\"set ssid and pass\"}\n",
       "home"},
      // A line break would add an entry of the client's choosing.
      {"line break", "/setup", "{\"ssid\":\"x\\ndevice.pass evil\",\"pass\":\"p\"}",
       "{\"error\":\"set ssid and pass\"}\n", "home"},
      {"pass line break", "/setup", "{\"ssid\":\"net\",\"pass\":\"p\\r\\ndevice.pass evil\"}",
       "{\"error\":\"set ssid and pass\"}\n", "net"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // An empty body and no body are different cases: the first is sent as a POST, the second
    // passes null and becomes a GET.
    std::string body = c.body != nullptr ? c.body : "";
    EXPECT_EQ(call(c.path, c.body != nullptr ? &body : nullptr), c.reply);
    std::string cfg_text = vt::read_file(cfg());
    EXPECT_EQ(config_value(cfg_text, "wifi.sta.ssid"), c.ssid);
    EXPECT_EQ(config_value(cfg_text, "wifi.sta.pass"), "");
    // The text after the line break would have set this entry had it reached the file.
    EXPECT_EQ(config_value(cfg_text, "device.pass"), "");
  }
  EXPECT_TRUE(sim.running());
}

TEST_F(Provisioning, SetupStoresCredentialsAndRestartsIntoStationMode) {
  std::string key_reply = call("/GetKey");
  std::string key = vt::json_string(key_reply, "$.result");
  ASSERT_FALSE(key.empty()) << key_reply;
  EXPECT_EQ(key_reply, "{\"result\":\"" + key + "\"}\n");

  const std::string body = "{\"ssid\":\"home net\",\"pass\":\"pw 123\"}";
  HttpReply r = curl(base + "/setup", &body);
  // The delay of the restart is measured from here. The bounds below let the device exit between
  // 2.5 and 4.5 seconds after its reply, not at once.
  auto replied = std::chrono::steady_clock::now();
  EXPECT_EQ(r.body, "{\"result\":true}\n");
  EXPECT_NE(r.head.find("\r\nContent-Length: 16\r\n"), std::string::npos) << r.head;
  std::string cfg_text = vt::read_file(cfg());
  EXPECT_EQ(config_value(cfg_text, "wifi.sta.ssid"), "home net");
  EXPECT_EQ(config_value(cfg_text, "wifi.sta.pass"), "pw 123");
  EXPECT_EQ(sim.output().find("pw 123"), std::string::npos) << "no password in the output";

  int status = sim.wait_exit(6000);
  auto took = std::chrono::steady_clock::now() - replied;
  ASSERT_TRUE(WIFEXITED(status)) << status << sim.output();
  // The restart is a normal exit with code 0; starting the program again is left to its caller,
  // here the test.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GT(took, std::chrono::milliseconds(2500));
  EXPECT_LT(took, std::chrono::milliseconds(4500));

  // The next start joins the stored network and reaches the cloud.
  vt::DeviceSim again;
  std::vector<std::string> args = vt::device_args(cloud, *pki_);
  // No SSID is given and the data directory is the same, so joining a network is possible only
  // with the stored credentials; otherwise --wifi alone would bring up the access point again.
  args.insert(args.end(), {"--password", "secret", "--wifi", "--provision-url", base});
  ASSERT_TRUE(again.start(data.path(), args));
  // The log gives the length of the password and not its text: pw 123 has 6 bytes.
  EXPECT_TRUE(again.wait_output("Wi-Fi start, ssid home net, password of 6 bytes"))
      << again.output();
  EXPECT_TRUE(again.wait_output("velvo-sim: network up")) << again.output();
  ASSERT_TRUE(cloud.wait_links(1, 8000)) << again.output();
  std::string info = cloud.call("Sys.GetInfo");
  // The key handed out during setup must still be the device's key after the restart, or a client
  // that noted it could not recognise the device.
  EXPECT_EQ(vt::json_string(info, "$.result.public_key"), key) << info;
  EXPECT_FALSE(curl(base + "/GetKey").ok) << "no endpoint in station mode";
}

}  // namespace
