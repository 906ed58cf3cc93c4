// The system methods as the cloud calls them on a running simulator.
#include <sys/wait.h>

#include <chrono>

#include "../../src/port/posix/posix_port.h"
#include "tarn.h"
#include "test_cloud.h"

namespace {

using vt::CloudTest;
using vt::config_value;
using vt::json_number;
using vt::json_string;

// The list is compared as a sequence, so a method that is added, removed or registered at another
// place changes the expected value here.
TEST_F(CloudTest, ListsItsFifteenMethodsInOrder) {
  start_linked();
  std::string reply = cloud.call("RPC.List");
  // Must stop the test when there is no reply, because back() below is undefined on an empty
  // string.
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(vt::json_strings(reply, "$.result"),
            (std::vector<std::string>{"FS.Format", "FS.Mount", "FS.Put", "FS.Get", "FS.Rename",
                                      "FS.Remove", "FS.List", "OTA.End", "OTA.Write",
                                      "OTA.Begin", "RPC.Describe", "Sys.Set", "Sys.Reboot",
                                      "Sys.GetInfo", "RPC.List"}))
      << reply;
  EXPECT_NE(reply.back(), '\n') << "trailing white space is not sent";
  reply = cloud.call("RPC.Describe", "{\"any\":1}");
  EXPECT_EQ(vt::json_keys(reply, "$.result"), std::vector<std::string>{"args_fmt"}) << reply;
  EXPECT_EQ(json_string(reply, "$.result.args_fmt"), "");
}

// Switches the simulator off and another on over the same data directory
// (with env added); true once its link is the cloud's second.
bool restart(vt::DeviceSim &sim, vt::TestCloud &cloud, const vt::TestPki &pki,
             const std::string &dir, vt::DeviceSim *again, const std::vector<std::string> &env = {}) {
  // SIGKILL cannot be caught, so the first simulator gets no chance to save anything on its way
  // out. The second one finds just what had already been stored.
  sim.kill(SIGKILL);
  sim.wait_exit(3000);
  // The old link must be gone before the new simulator starts, so that the two are not linked at
  // the same time.
  if (!cloud.wait_unlinked()) return false;
  // The list is built anew, without the extra options the test gave to start_linked. An option
  // such as --chip-id is therefore absent on the second start unless env supplies its value.
  std::vector<std::string> all = vt::device_args(cloud, pki);
  all.insert(all.end(), {"--password", "secret"});
  return again->start(dir, all, env) && cloud.wait_links(2, 8000);
}

TEST_F(CloudTest, GetInfoDescribesTheDeviceAndKeepsItsKey) {
  // The values differ from the form in which they are reported: the path is cut to "main.cpp", and
  // the build time becomes 20210203-040506, with the blank-padded day 3 written as 03.
  const std::vector<std::string> args = {"--framework", "fw1", "--app", "/src/demo/main.cpp",
                                         "--build-time", "Feb  3 2021-04:05:06"};
  start_linked(args);
  std::string reply = cloud.call("Sys.GetInfo");
  EXPECT_EQ(vt::json_keys(reply, "$.result"),
            (std::vector<std::string>{"fw_version", "arch", "fw_id", "app", "uptime", "ram_free",
                                      "reboot_reason", "id", "public_key"}))
      << reply;
  EXPECT_EQ(json_string(reply, "$.result.fw_version"), "1.2.15-fw1");
  EXPECT_EQ(json_string(reply, "$.result.arch"), "simulator");
  EXPECT_EQ(json_string(reply, "$.result.fw_id"), "20210203-040506");
  EXPECT_EQ(json_string(reply, "$.result.app"), "main.cpp");
  EXPECT_EQ(json_string(reply, "$.result.reboot_reason"), "unknown");
  EXPECT_EQ(json_string(reply, "$.result.id"), "b93a0b0280cdaa14");
  // Both start values lie outside the ranges tested below, so a number that could not be read
  // fails those checks as well.
  double uptime = -1, ram = 0;
  EXPECT_TRUE(json_number(reply, "$.result.uptime", &uptime));
  EXPECT_TRUE(uptime >= 0 && uptime < 60) << uptime;
  EXPECT_TRUE(json_number(reply, "$.result.ram_free", &ram));
  EXPECT_TRUE(ram >= 25000 && ram <= 30000) << ram;

  // The first start stored a new key; a later start reports the same one.
  std::string key = json_string(reply, "$.result.public_key");
  // Read before the restart and compared as a whole afterwards: the second start may neither make
  // a new key nor change any other entry of the file.
  std::string stored = vt::read_file(cfg());
  EXPECT_FALSE(key.empty());
  EXPECT_EQ(config_value(stored, "device.public_key"), key);
  vt::DeviceSim again;
  ASSERT_TRUE(restart(sim, cloud, *pki_, data.path(), &again));
  reply = cloud.call("Sys.GetInfo");
  EXPECT_EQ(json_string(reply, "$.result.public_key"), key);
  EXPECT_EQ(vt::read_file(cfg()), stored);
}

// Simulators of one host tell themselves apart by the text their chip
// identifier is made from; without one they keep the fixed identifier.
TEST_F(CloudTest, ChipIdentifierComesFromItsText) {
  // Computes the expected identifier from the text: its 64-bit hash printed in hex, lowest byte
  // first. The hash 0x14aacd80020b3ab9 thus reads "b93a0b0280cdaa14".
  auto id_of = [](const std::string &text) {
    uint64_t v = velvo::eha(text.data(), text.size());
    char hex[17];
    for (int i = 0; i < 8; i++) snprintf(hex + 2 * i, 3, "%02x", (unsigned) ((v >> (8 * i)) & 0xff));
    return std::string(hex);
  };
  // Ties the helper to a literal value before other expectations rely on it. It is also the
  // identifier a device reports when it is given no text.
  EXPECT_EQ(id_of("hi"), "b93a0b0280cdaa14");
  start_linked({"--chip-id", "fleet-0007"});
  EXPECT_EQ(json_string(cloud.call("Sys.GetInfo"), "$.result.id"), id_of("fleet-0007"));
  vt::DeviceSim again;
  // The second start has no --chip-id, so the text can only come from the environment.
  ASSERT_TRUE(restart(sim, cloud, *pki_, data.path(), &again, {"VELVO_CHIP_ID=from-env"}));
  EXPECT_EQ(json_string(cloud.call("Sys.GetInfo"), "$.result.id"), id_of("from-env"));
}

TEST_F(CloudTest, UtcTimeSetsOnlyAClockThatWasNeverSet) {
  // sntp_ms is what the test's time server answers: 1000 * 1000 ms is 1000 seconds after the
  // epoch, so that device still believes it is 1970 when the cloud calls. lines is how often the
  // device may log that it set its clock.
  const struct {
    const char *what;
    std::vector<std::string> args;
    int64_t sntp_ms;  // -1: the host's time
    size_t lines;
  } cases[] = {
      {"fresh device, clock in 1970", {"--fresh-clock"}, 1000 * 1000, 1},
      {"clock already set", {}, -1, 0},
  };
  // ctime text padded to 26 characters.
  const std::string line = "Setting up system time to UTC  Tue Nov 14 22:13:20 2023";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has a cloud, a directory and a simulator of its own, since a clock set in one case
    // must not be found set in the next.
    vt::TestCloud net;
    ASSERT_TRUE(net.start(pki_->cert("localhost"), pki_->key("localhost")));
    if (c.sntp_ms >= 0) net.sntp_time(c.sntp_ms);
    vt::TempDir dir;
    vt::DeviceSim device;
    std::vector<std::string> args = vt::device_args(net, *pki_);
    args.insert(args.end(), {"--password", "secret"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(device.start(dir.path(), args));
    ASSERT_TRUE(net.wait_links(1, 8000)) << device.output();
    // The first call may set the clock and the second then finds it set, so the count below stays
    // at 1 and not 2. The uptime must stay under a minute both times, although the clock has
    // jumped by more than 50 years in the first case.
    for (int i = 0; i < 2; i++) {
      std::string reply = net.call("Sys.GetInfo", "{\"utc_time\":1700000000.75}");
      double uptime = -1;
      EXPECT_TRUE(json_number(reply, "$.result.uptime", &uptime)) << reply;
      EXPECT_TRUE(uptime >= 0 && uptime < 60) << uptime;
    }
    EXPECT_EQ(device.count("Setting up system time to UTC"), c.lines) << device.output();
    if (c.lines > 0) {
      EXPECT_TRUE(device.wait_output(line)) << device.output();
    }
  }
}

TEST_F(CloudTest, SetStoresDeletesAndRefuses) {
  start_linked();
  const std::string too_long(100, 'v');
  // The rows build on each other: the first stores "x y", the refused ones must leave it in place,
  // and the last deletes it. The configuration file has one "name value" entry per line, so the
  // line break in the second row would add a device.pass entry, and "a.b c" with value "v" would
  // read back as a.b with value "c v".
  const struct {
    const char *what;
    std::string params;
    int result;       // when code is 0
    int code;         // error code, 0 for success
    const char *entry;  // expected "a.b" entry afterwards, "" none
  } cases[] = {
      {"set", "{\"name\":\"a.b\",\"value\":\"x y\"}", 0, 0, "x y"},
      {"line break in value", "{\"name\":\"a.b\",\"value\":\"1\\ndevice.pass evil\"}", -1, 0,
       "x y"},
      {"blank in name", "{\"name\":\"a.b c\",\"value\":\"v\"}", -1, 0, "x y"},
      {"value too long", "{\"name\":\"a.b\",\"value\":\"" + too_long + "\"}", 0, 400, "x y"},
      {"value alone", "{\"value\":\"v\"}", 0, 400, "x y"},
      {"name alone deletes", "{\"name\":\"a.b\"}", 0, 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string reply = cloud.call("Sys.Set", c.params);
    double v = 0;
    // Refusals come in two forms. A missing name or an overlong value gives an RPC error with code
    // 400, while a name or value that would break the file's format gives a normal reply with
    // result -1.
    if (c.code == 0) {
      EXPECT_EQ(vt::json_keys(reply, "$.result"), std::vector<std::string>{"result"}) << reply;
      EXPECT_TRUE(json_number(reply, "$.result.result", &v)) << reply;
      EXPECT_EQ(v, c.result);
    } else {
      EXPECT_TRUE(json_number(reply, "$.error.code", &v)) << reply;
      EXPECT_EQ(v, c.code);
    }
    std::string text = vt::read_file(cfg());
    EXPECT_EQ(config_value(text, "a.b"), c.entry) << text;
    // Checked after every row, so an entry slipped in by the line break would be noticed at once
    // and not only at the end.
    EXPECT_EQ(config_value(text, "device.pass"), "");
  }
  std::string reply = cloud.call("Sys.Set", "{\"value\":\"v\"}");
  EXPECT_EQ(json_string(reply, "$.error.message"), "name and value expected");
}

TEST_F(CloudTest, RebootRepliesThenEndsTheProcessCleanly) {
  // A sensor thread storing and notifying every 5 ms competes for the agent
  // lock with the restart.
  start_linked({"--sensor", "0.005"});
  std::string reply = cloud.call("Sys.Reboot");
  // Taken once the reply has arrived, so the bounds below measure the time from the reply to the
  // end of the process, not the length of the call.
  auto asked = std::chrono::steady_clock::now();
  // Only the kind of token counts, so no place for its text is passed. The result must be a plain
  // true.
  EXPECT_EQ(tarn_find(reply.c_str(), (int) reply.size(), "$.result", nullptr, nullptr),
            TARN_TOKEN_TRUE)
      << reply;
  int status = sim.wait_exit(5000);
  auto took = std::chrono::steady_clock::now() - asked;
  // The exit status has a meaning only after a normal exit. A simulator ended by a signal, for
  // instance after a crash, stops the test here.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GT(took, std::chrono::milliseconds(700));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

TEST_F(CloudTest, LogLevelFromConfigurationTakesOneDigitOnly) {
  const struct {
    const char *value;
    const char *line;
  } cases[] = {
      {"3", "Setting log level (from config) to: 3"},
      {"12", "debug.level: dest buffer is too small"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    vt::TempDir dir;
    // Written before the simulator starts, because the level is taken from the configuration
    // during start-up.
    ASSERT_TRUE(vt::write_file(dir.file("velvo.cfg"), std::string("debug.level ") + c.value + "\n"));
    vt::DeviceSim device;
    // No link is needed, only the time: the fixture's cloud serves as the time server, and the log
    // is read without any call.
    ASSERT_TRUE(device.start(dir.path(), {"--sntp", cloud.sntp_url()}));
    // The level is handled before this line is logged, so once it has appeared a single look at
    // the output is enough for the checks below.
    ASSERT_TRUE(device.wait_output("Initialised, SDK version: -")) << device.output();
    EXPECT_NE(device.output().find(c.line), std::string::npos) << device.output();
    // "12" does not fit the buffer for one digit and its terminator. It is then dropped whole, not
    // cut to "1", so no level is set from the configuration.
    EXPECT_EQ(device.count("Setting log level"), std::string(c.value) == "3" ? 1u : 0u);
  }
}

}  // namespace
