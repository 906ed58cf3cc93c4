// The device log in this process (level filter, line format, rotation)
// and the console fed through the simulator's standard input.
#include <ctype.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "../../src/agent/agent_internal.h"
#include "velvo_port.h"
#include "test_cloud.h"

namespace {

class DeviceLog : public ::testing::Test {
 protected:
  void SetUp() override {
    VelvoSimSetDataDir(dir.path().c_str());
    velvo::s_agent.VelvoLogLevel = 2;
  }
  void TearDown() override {
    VelvoSimSetDataDir(nullptr);
    velvo::s_agent.VelvoLogLevel = 2;
    velvo_port_clock_start(0);
  }
  std::string log() const { return vt::read_file(dir.file("velvo.log")); }
  // What mlog(ll, "fn", "%s", text) printed to standard output.
  static std::string logged(int ll, const std::string &text) {
    testing::internal::CaptureStdout();
    mlog(ll, "fn", "%s", text.c_str());
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
  vt::TempDir dir;
};

// "YYYY-MM-DD hh:mm:ss" at the start of line.
bool starts_with_stamp(const std::string &line) {
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); i++) {
    // A 'd' in shape stands for a digit, other characters for themselves. The cast is needed
    // because isdigit is undefined for negative char values.
    if (shape[i] == 'd' ? !isdigit((unsigned char) line[i]) : line[i] != shape[i]) return false;
  }
  return true;
}

TEST_F(DeviceLog, LevelFilterAndLineFormat) {
  const struct {
    int device_level, ll;
    bool written;
  } cases[] = {{2, 3, false}, {2, 2, true}, {2, 1, true}, {3, 3, true}, {0, 1, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.ll) + " at level " + std::to_string(c.device_level));
    velvo::s_agent.VelvoLogLevel = c.device_level;
    remove(dir.file("velvo.log").c_str());
    std::string out = logged(c.ll, "message " + std::to_string(c.ll));
    if (c.written) {
      EXPECT_TRUE(starts_with_stamp(out)) << out;
      EXPECT_EQ(out.substr(19), " fn: message " + std::to_string(c.ll) + "\r\n");
      EXPECT_EQ(log(), out);
    } else {
      EXPECT_EQ(out, "");
      EXPECT_FALSE(vt::file_exists(dir.file("velvo.log")));
    }
  }
}

TEST_F(DeviceLog, TimeStampIsUtcCalendarDate) {
  // 30 December 2024 falls in the first week of 2025.
  velvo_port_set_time(1735560000LL * 1000);  // 2024-12-30 12:00:00 UTC
  std::string out = logged(1, "x");
  EXPECT_EQ(out.rfind("2024-12-30 12:00:0", 0), 0u) << out;
  EXPECT_EQ(out.substr(19), " fn: x\r\n");
}

TEST_F(DeviceLog, RotatesPastTheLimit) {
  // An old file from an earlier rotation, which the next one has to replace.
  ASSERT_TRUE(vt::write_file(dir.file("velvo.log.old"), "previous\r\n"));
  const std::string text(100, 'y');
  // Stamp, " fn: ", text and CRLF make 19 + 5 + 100 + 2 = 126 bytes. 65 lines are 8190 bytes and
  // still within 8192; the 66th brings the file to 8316 and triggers the rotation.
  size_t line_len = 19 + 5 + text.size() + 2, lines = 0;
  testing::internal::CaptureStdout();
  while (!vt::file_exists(dir.file("velvo.log.old")) ||
         vt::read_file(dir.file("velvo.log.old")) == "previous\r\n") {
    mlog(1, "fn", "%s", text.c_str());
    // Ends the test if the rotation never happens.
    ASSERT_LT(++lines, 100u);
  }
  testing::internal::GetCapturedStdout();
  // The line that took the file past 8192 bytes is the old file's last.
  EXPECT_EQ(lines, 8192 / line_len + 1);
  EXPECT_EQ(vt::read_file(dir.file("velvo.log.old")).size(), lines * line_len);
  // After a rotation there is no current log until the next message creates one.
  EXPECT_FALSE(vt::file_exists(dir.file("velvo.log")));
  logged(1, "fresh");
  EXPECT_EQ(log().size(), 19 + 5 + 5 + 2u) << log();
}

TEST_F(DeviceLog, PasswordValuesAreMasked) {
  // In JSON only the quoted value is replaced and the text around it stays. In the plain form
  // everything after the name goes, spaces included. A name that holds no password keeps its
  // value.
  const struct {
    std::string text, shown;
  } cases[] = {
      {"rx {\"id\":1,\"method\":\"Sys.Set\",\"params\":{\"name\":\"wifi.sta.pass\",\"value\":\"s3cr\"}}",
       "rx {\"id\":1,\"method\":\"Sys.Set\",\"params\":{\"name\":\"wifi.sta.pass\",\"value\":\"***\"}}"},
      {"set device.pass s3cr et", "set device.pass ***"},
      {"device.name s3cr", "device.name s3cr"},
  };
  for (const auto &c : cases) {
    std::string out = logged(1, c.text);
    EXPECT_EQ(out.substr(19), " fn: " + c.shown + "\r\n");
  }
  // The log still holds the "s3cr" of device.name, so each search adds the character or word that
  // followed the password in its own case.
  EXPECT_EQ(log().find("s3cr\""), std::string::npos) << log();
  EXPECT_EQ(log().find("s3cr et"), std::string::npos) << log();
}

// ---- Console ----

using vt::CloudTest;

class Console : public CloudTest {
 protected:
  // Feeds text byte by byte and waits for the n-th end of command output.
  void feed(const std::string &text, size_t ends) {
    // A failed ASSERT only leaves this helper; the calling test goes on.
    ASSERT_TRUE(sim.input(text, true));
    // ends counts from the start of the simulator, not from this call, so callers pass a running
    // total.
    ASSERT_TRUE(vt::wait_until([&] { return sim.count("--- CLI output end") >= ends; }))
        << sim.output();
  }
  std::string entry(const std::string &name) const {
    return vt::config_value(vt::read_file(cfg()), name);
  }
};

TEST_F(Console, SetDeletesAndRunsWholeLinesOnly) {
  start_device();
  ASSERT_TRUE(sim.wait_output("Initialised")) << sim.output();
  // A value of "-" and a missing value both delete the entry, which then reads back as an empty
  // string. A carriage return before the newline is not part of the value.
  const struct {
    std::string line, name, value;
  } steps[] = {
      {"set debug.level 3\n", "debug.level", "3"},
      {"set a.b two words\r\n", "a.b", "two words"},
      {"set a.b -\n", "a.b", ""},
      {"set c.d x\n", "c.d", "x"},
      {"set c.d\n", "c.d", ""},
      {std::string("s") + '\0' + "e\xff" + "t e.f 1\n", "e.f", "1"},  // 0 and 255 ignored
  };
  size_t ends = 0;
  for (const auto &s : steps) {
    SCOPED_TRACE(s.line);
    feed(s.line, ++ends);
    EXPECT_EQ(entry(s.name), s.value);
  }
  // The last step counts too: its 0 and 255 bytes left the command word as plain 'set'.
  EXPECT_EQ(sim.count("--- CLI command: 'set'"), ends);

  // 200 bytes: dropped whole, its tail included; the next line runs.
  std::string longline = std::string(129, 'z') + " set g.h ";
  // The 129 z alone pass the 128-byte limit, so " set g.h " lies wholly in the excess, where a
  // reader that dropped just the first part would run it. 129 + 9 + 62 v gives 200 bytes before
  // the newline.
  longline += std::string(200 - longline.size(), 'v') + "\n";
  ASSERT_EQ(longline.size(), 201u);
  // Two lines go in but only one end is awaited, since the dropped line prints none.
  feed(longline + "set i.j ok\n", ++ends);
  EXPECT_EQ(entry("i.j"), "ok");
  EXPECT_EQ(entry("g.h"), "");
  EXPECT_EQ(sim.count("--- CLI command:"), ends) << sim.output();
  // A line of 128 bytes is still taken.
  std::string full = "set k.l " + std::string(120, 'w');
  feed(full + "\n", ++ends);
  EXPECT_EQ(entry("k.l"), std::string(120, 'w'));
}

TEST_F(Console, UsageLogLevelAndReboot) {
  start_device({"--sensor", "0.005"});  // a thread busy with the agent lock meanwhile
  ASSERT_TRUE(sim.wait_output("Initialised")) << sim.output();
  feed("hello there\n", 1);
  // The block is matched as one string, so output from another thread must not break into it.
  EXPECT_TRUE(sim.wait_output("--- CLI command: 'hello'\n--- Unknown command. Usage:\n"
                              "--- set NAME VALUE\n--- reboot\n--- CLI output end\n"))
      << sim.output();
  EXPECT_EQ(sim.count("ram: "), 0u) << "debug lines before ll";
  feed("ll 3\n", 2);
  EXPECT_TRUE(sim.wait_output("ram: ", 3000)) << sim.output();

  ASSERT_TRUE(sim.input("reboot\n"));
  int status = sim.wait_exit(3000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(sim.count("--- CLI command: 'reboot'"), 1u);
  // Still the two from before: the process exits on reboot without printing an end line.
  EXPECT_EQ(sim.count("--- CLI output end"), 2u);
}

}  // namespace
