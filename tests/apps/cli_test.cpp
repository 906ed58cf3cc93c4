// The command line as an operator uses it: velvo-cloud serve and a
// simulator as processes, and each command run to its end: help, global
// options, errors, firmware updates that recover, transfers, many devices.
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cloud_process.h"
#include "testutil.h"

namespace {



bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// The search goes on one character after each match, so overlapping ones count too: "aa" is found
// twice in "aaa".
size_t count(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) n++;
  return n;
}

// Runs the tool with just the words given. Unlike with cloud.vc, a test that needs a cloud has to
// name its data directory or address itself.
vt::Run vc(const std::vector<std::string> &words, const std::vector<std::string> &env = {}) {
  std::vector<std::string> argv = {vt::cloud_program()};
  argv.insert(argv.end(), words.begin(), words.end());
  return vt::run(argv, env);
}

// i * 131 alone repeats every 256 bytes, which would make all chunks of 4096 or 65536 bytes equal.
// Adding i / 251 shifts the values by one every 251 bytes: byte 0 is 0, byte 256 is 1 and byte
// 65536 is 5. Chunks that are lost, doubled or swapped therefore show when files are compared.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char) ((i * 131 + i / 251) & 0xff);
  return s;
}

// A cloud with dev1 listed; tests start its simulator as they need it.
class Cli : public ::testing::Test {
 protected:
  // A failed assertion in SetUp keeps the test body from running, so tests can take a listed
  // device and a running cloud for granted.
  void SetUp() override {
    ASSERT_TRUE(cloud.add_device("dev1"));
    ASSERT_TRUE(cloud.start()) << cloud.log();
  }
  // Starts dev1's simulator and waits until it is online.
  void start_dev1(const std::vector<std::string> &extra = {}) {
    // The simulator is kept in the fixture, where tests read its output. The assertions return
    // from this function, which is why it has to be void.
    sim = cloud.start_sim("dev1", extra);
    ASSERT_TRUE(sim != nullptr);
    // The simulator's process exists well before its link does. The wait command returns 0 once
    // the device is online, and calls made earlier would find it offline.
    vt::Run w = cloud.vc({"wait", "dev1", "--seconds", "30"});
    ASSERT_EQ(w.status, 0) << w.err << sim->output();
  }
  // The simulator's files can be read straight from its directory. The same path also appears in
  // the device's error messages, so expected texts are built with it.
  std::string sim_file(const std::string &name) { return cloud.sim_dir("dev1") + "/" + name; }

  vt::CloudProcess cloud;
  std::unique_ptr<vt::Process> sim;  // last: stopped first
};

TEST(CliHelp, EachCommandHasItsOwnHelpAndTheToolItsVersion) {
  std::vector<std::string> helps;
  for (const char *cmd : {"serve", "add-device", "devices", "call", "watch", "ota", "put", "fleet"}) {
    SCOPED_TRACE(cmd);
    // The three ways to ask must print the same text, so only the first is compared with what is
    // expected.
    vt::Run a = vc({"help", cmd}), b = vc({cmd, "--help"}), c = vc({cmd, "-h"});
    EXPECT_EQ(a.status, 0);
    EXPECT_TRUE(has(a.out, std::string("Usage: velvo-cloud ") + cmd + " ")) << a.out;
    EXPECT_EQ(b.out, a.out);
    EXPECT_EQ(c.out, a.out);
    // Compared with every help text seen so far, since one general text printed for all commands
    // would pass the other checks.
    for (const std::string &other : helps) EXPECT_NE(a.out, other);
    helps.push_back(a.out);
  }
  // After the device's name, -h still asks for help: no method "-h" is called.
  vt::Run h = vc({"call", "sim1", "-h"});
  EXPECT_EQ(h.status, 0);
  EXPECT_TRUE(has(h.out, "Usage: velvo-cloud call ")) << h.out;
  vt::Run v = vc({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(has(v.out, "velvo-cloud 0.")) << v.out;
  vt::Run over = vc({"--help"});
  EXPECT_TRUE(has(over.out, "fleet") && has(over.out, "--token-file")) << over.out;
  vt::Run bad = vc({"help", "nosuch"});
  // Status 2 stands for a command line that cannot be used, as opposed to 1 for a command that was
  // understood and failed.
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(has(bad.err, "unknown command nosuch")) << bad.err;
}

TEST_F(Cli, GlobalOptionsGoBeforeOrAfterTheCommand) {
  std::string dir = cloud.data();
  for (const auto &words : std::vector<std::vector<std::string>>{
           {"--data-dir", dir, "devices"}, {"devices", "--data-dir", dir}, {"--data-dir=" + dir, "devices"}}) {
    // The same option before the command, after it, and joined to its value by '='. All three must
    // reach the same cloud and list dev1.
    vt::Run r = vc(words);
    EXPECT_EQ(r.status, 0) << words[0] << r.err;
    EXPECT_TRUE(has(r.out, "dev1")) << r.out;
  }
  std::string api = cloud.endpoint("api");
  // With --api no data directory is given, so the token has to come from a file. A copy of the
  // cloud's own is accepted, and other text is refused with status 1.
  ASSERT_TRUE(vt::write_file(cloud.file("token"), vt::read_file(dir + "/operator.token")));
  ASSERT_TRUE(vt::write_file(cloud.file("wrong"), "not-the-token\n"));
  vt::Run r = vc({"--api", api, "devices", "--token-file", cloud.file("token")});
  EXPECT_EQ(r.status, 0) << r.err;
  r = vc({"--token-file", cloud.file("wrong"), "--api", api, "devices"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "refused the operator token")) << r.err;
}

// Each error names what was wrong and what to try, never with a line of
// the networking library's log.
TEST_F(Cli, ErrorsSayWhatWasWrong) {
  start_dev1();
  ASSERT_TRUE(vt::write_file(cloud.file("small.txt"), "small"));
  // A port that nothing listened on when it was picked, for the case in which no cloud answers.
  int free = vt::free_port();
  // Most rows run against the live dev1, so the device itself produces the error. "-x" appears
  // twice: after "--" it is a method name, which the device does not know (status 1), and without
  // it an unknown option that is never sent (status 2). "dev[1]" is a pattern that matches only
  // dev1, so it takes the way of a command for many devices.
  const struct {
    std::vector<std::string> words;
    int status;
    std::string message;
    std::vector<std::string> env = {};
  } cases[] = {
      {{"call", "nosuch", "Sys.GetInfo"}, 1, "unknown device nosuch (velvo-cloud devices lists them)"},
      {{"watch", "nosuch", "--seconds", "30"}, 1, "unknown device nosuch"},
      {{"events", "nosuch"}, 1, "unknown device nosuch"},
      // Device file errors in words, with the device's own path.
      {{"get", "dev1", "nosuch"}, 1, "FS.Get failed: 500 no such file: " + sim_file("nosuch")},
      {{"put", "dev1", cloud.file("small.txt"), "../x"}, 1,
       "FS.Put failed: -32602 filename \"../x\" is not allowed: only a file of the device's "
       "directory, named without '/' or '\\' and not . or .."},
      {{"call", "dev1", "FS.Remove", "{\"filename\":\"nosuch\"}"}, 1,
       "FS.Remove failed: 500 no such file: " + sim_file("nosuch")},
      {{"call", "dev1", "--", "-x"}, 1, "-x failed: -32601 method not found"},
      {{"call", "dev1", "-x"}, 2, "unknown option -x (a word that starts with '-' goes after --)"},
      {{"--api", "http://127.0.0.1:" + std::to_string(free), "devices"}, 1,
       "no cloud at http://127.0.0.1:" + std::to_string(free) + ": is 'velvo-cloud serve' running?"},
      // A reply that reports failure is one, with the reason.
      {{"call", "dev1", "Sys.Set", "{\"name\":\"a b\",\"value\":\"x\"}"}, 1,
       "Sys.Set failed (result -1): the name \"a b\" holds white space"},
      {{"call", "dev[1]", "Sys.Set", "{\"name\":\"c\",\"value\":\"x\ny\"}"}, 1,
       "Sys.Set failed (result -1): the value holds a line break"},
      {{"fleet", "stop"}, 1, "velvo-cloud fleet: no fleet runs for "},
      {{"remove-device", "nosuch*"}, 1, "no device matches nosuch*"},
      {{"devices"}, 1, "the cloud refused the operator token from VELVO_CLOUD_TOKEN",
       {"VELVO_CLOUD_TOKEN=wrong"}},
  };
  for (const auto &c : cases) {
    // The modulo is for {"devices"}, which has one word: 1 % 1 is 0, so the first word is shown
    // again instead of reading past the end.
    SCOPED_TRACE(c.words[0] + " " + c.words[1 % c.words.size()]);
    vt::Run r = cloud.vc(c.words, 20000, c.env);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Both streams are searched, because a command for many devices may give a device's failure in
    // its table of results and not as an error.
    EXPECT_TRUE(has(r.err + r.out, c.message)) << r.err << r.out;
    EXPECT_FALSE(has(r.err + r.out, ".cpp:")) << "a log line: " << r.err;
  }
}

TEST_F(Cli, OneCloudPerDataDirectoryAndListenFailuresSayWhy) {
  // Port 0 lets the system choose free ports, so the shared data directory is the only thing the
  // two clouds can clash over.
  vt::Run second = vt::run({vt::cloud_program(), "serve", "--data-dir", cloud.data(), "--ws-port", "0",
                        "--api-port", "0", "--sntp-port", "0"});
  EXPECT_EQ(second.status, 2);
  EXPECT_TRUE(has(second.err, "another velvo-cloud (process " + std::to_string(cloud.pid()) + ")"))
      << second.err;
  // The second start must fail before it touches the files by which commands find the running
  // cloud.
  EXPECT_EQ(cloud.vc({"devices"}).status, 0) << "the first cloud's endpoints are gone";

  // A port another program holds.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The address is zeroed, so the port is 0 and bind picks a free one. getsockname then reads back
  // which it was.
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sin);
  ASSERT_EQ(bind(fd, (sockaddr *) &sin, sizeof(sin)), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  ASSERT_EQ(getsockname(fd, (sockaddr *) &sin, &len), 0);
  // A directory of its own, so that the start gets past the check for another cloud and fails on
  // the port instead.
  vt::TempDir other;
  std::string port = std::to_string(ntohs(sin.sin_port));
  vt::Run busy = vt::run({vt::cloud_program(), "serve", "--data-dir", other.path(), "--ws-port", port,
                      "--api-port", "0", "--sntp-port", "0"});
  // Closed only after serve has given up, since the port has to be taken for as long as it tries.
  // The status is read afterwards and is 1 here, not the 2 of a data directory in use.
  close(fd);
  EXPECT_EQ(busy.status, 1);
  EXPECT_TRUE(has(busy.err, "cannot listen for devices on 127.0.0.1 port " + port +
                                ": Address already in use (another program has it; --ws-port 0 "
                                "lets the system choose a free port)"))
      << busy.err;
}

TEST_F(Cli, UpdateKeepsTheImageOnTheDeviceAndShowsTenthsWithoutATerminal) {
  start_dev1({"--flash-delay", "0"});
  // 50000 bytes in chunks of 1000 make 50 writes, enough for a line per chunk to be told apart
  // from a line per tenth.
  std::string image = pattern(50000);
  ASSERT_TRUE(vt::write_file(cloud.file("fw.bin"), image));
  vt::Run r = cloud.vc({"ota", "dev1", cloud.file("fw.bin"), "--chunk", "1000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(vt::read_file(sim_file("velvo.ota")), image);
  // 50 chunks, one line per tenth.
  EXPECT_LE(count(r.err, "ota fw.bin ["), 11u) << r.err;
  EXPECT_TRUE(has(r.err, "] 100%")) << r.err;
  EXPECT_TRUE(has(r.err, "ota fw.bin: done")) << r.err;
  // The command announces the image's SHA-256 without being asked, so OTA.End on the device checks
  // what arrived.
  EXPECT_TRUE(has(sim->output(), "Starting OTA: {\"size\":50000,\"sha256\":\"")) << sim->output();
}

TEST_F(Cli, InterruptedUpdateIsEndedOnTheDeviceAndAStaleOneNeedsForce) {
  // 40000 bytes in chunks of 1000 with 200 ms each take at least 8 seconds, which leaves time to
  // interrupt the update after its second chunk.
  start_dev1({"--flash-delay", "200"});
  ASSERT_TRUE(vt::write_file(cloud.file("fw.bin"), pattern(40000)));
  vt::Process ota;
  ASSERT_TRUE(ota.start({vt::cloud_program(), "ota", "dev1", cloud.file("fw.bin"), "--chunk", "1000",
                         "--data-dir", cloud.data()},
                        {}, cloud.file("ota.log")));
  ASSERT_TRUE(vt::wait_until([&] { return count(sim->output(), "OTA write: got") >= 2; }, 20000))
      << sim->output();
  ota.kill(SIGINT);
  int status = ota.wait(20000);
  // 130 is 128 plus the number of SIGINT. WIFEXITED must hold as well: the command catches the
  // signal, ends the update on the device and exits by itself.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << ota.output();
  EXPECT_TRUE(has(ota.output(), "interrupted at ")) << ota.output();
  EXPECT_TRUE(has(ota.output(), "the update was ended on the device (OTA.End)")) << ota.output();
  EXPECT_TRUE(has(sim->output(), "Finished OTA")) << sim->output();
  // All 40 chunks would mean that the update had run to its end before the signal took effect.
  EXPECT_LT(count(sim->output(), "OTA write: got"), 40u);

  // An update left open (an ota killed outright, its image's SHA-256
  // announced and part of it written): refused with the way out, which
  // ends it although its image fails the check.
  ASSERT_TRUE(vt::write_file(cloud.file("small.bin"), pattern(3000)));
  // Once for a single device and once for a pattern, as the two report differently. Each round
  // first leaves an unfinished update of its own on dev1.
  for (std::string target : {"dev1", "dev*"}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(cloud.vc({"call", "dev1", "OTA.Begin",
                        "{\"size\":40000,\"sha256\":\"" + std::string(64, 'a') + "\"}"})
                  .status,
              0);
    // Writes 3 of the 40000 announced bytes, so ending this update must fail on the device.
    // --force has to go on in spite of that.
    ASSERT_EQ(cloud.vc({"call", "dev1", "OTA.Write", "{\"data\":\"AAAA\"}"}).status, 0);
    vt::Run r = cloud.vc({"ota", target, cloud.file("small.bin")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err + r.out, "dev1 is in the middle of another update")) << r.err << r.out;
    EXPECT_TRUE(has(r.err + r.out, "velvo-cloud ota --force")) << r.err << r.out;
    r = cloud.vc({"ota", target, cloud.file("small.bin"), "--force"});
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    // Just the new image: nothing of the 3 bytes written by the abandoned update may remain in the
    // file.
    EXPECT_EQ(vt::read_file(sim_file("velvo.ota")), pattern(3000));
  }

  // Ctrl-C on an update of many devices: each ended, status 130.
  vt::Process many;
  ASSERT_TRUE(many.start({vt::cloud_program(), "ota", "dev*", cloud.file("fw.bin"), "--chunk", "1000",
                          "--data-dir", cloud.data()},
                         {}, cloud.file("ota-many.log")));
  // The output still holds the writes of the earlier updates, so the wait below counts from here
  // and asks for two more.
  size_t writes = count(sim->output(), "OTA write: got");
  ASSERT_TRUE(vt::wait_until([&] { return count(sim->output(), "OTA write: got") >= writes + 2; }, 20000))
      << sim->output();
  many.kill(SIGINT);
  status = many.wait(20000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << many.output();
  EXPECT_TRUE(has(many.output(), "the update was ended on the device (OTA.End)")) << many.output();
}

// A glob waits for devices listed after it started (a fleet started just
// before), within its time-out; remove-device takes a glob too.
TEST_F(Cli, WaitTakesDevicesListedMeanwhileAndRemoveTakesAGlob) {
  vt::Process waiter;
  ASSERT_TRUE(waiter.start({vt::cloud_program(), "wait", "late*", "--timeout", "60", "--data-dir",
                            cloud.data()},
                           {}, cloud.file("wait.log")));
  // Nothing matches this pattern, so the command fails after one second. That second also gives
  // the waiter time to find no match for its own pattern, which makes the check that it is still
  // running meaningful.
  vt::Run early = cloud.vc({"wait", "none*", "--timeout", "1"});
  EXPECT_EQ(early.status, 1);
  EXPECT_TRUE(has(early.err, "no device matches none*")) << early.err;
  EXPECT_TRUE(waiter.running()) << waiter.output();
  ASSERT_TRUE(cloud.add_device("late1"));
  auto late = cloud.start_sim("late1");
  ASSERT_TRUE(late != nullptr);
  // The waiter must end with 0 although late1 was both listed and started after it.
  int status = waiter.wait(60000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << waiter.output();

  // late2 is listed but never started, so the pattern covers a device that had a simulator and one
  // that never did.
  ASSERT_TRUE(cloud.add_device("late2"));
  vt::Run r = cloud.vc({"remove-device", "late*"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "removed 2 devices")) << r.err;
  r = cloud.vc({"devices", "--json"});
  // The quotes make the names match as whole JSON strings. dev1 lies outside the pattern and must
  // still be listed.
  EXPECT_TRUE(has(r.out, "\"dev1\"") && !has(r.out, "\"late2\"")) << r.out;
}

TEST_F(Cli, InterruptedPutSaysHowMuchWasWritten) {
  start_dev1();
  // 3000000 bytes in chunks of 1000 are 3000 writes, so the transfer is still under way when the
  // first bytes show up in the device's file.
  ASSERT_TRUE(vt::write_file(cloud.file("big.bin"), pattern(3000000)));
  vt::Process put;
  ASSERT_TRUE(put.start({vt::cloud_program(), "put", "dev1", cloud.file("big.bin"), "--chunk", "1000",
                         "--data-dir", cloud.data()},
                        {}, cloud.file("put.log")));
  ASSERT_TRUE(vt::wait_until([&] { return vt::read_file(sim_file("big.bin")).size() > 0; }, 20000));
  put.kill(SIGINT);
  int status = put.wait(20000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << put.output();
  // Read only after the command has ended, when no more chunks arrive. The number it printed must
  // agree with what the device really holds.
  size_t held = vt::read_file(sim_file("big.bin")).size();
  EXPECT_TRUE(has(put.output(), "interrupted: big.bin on dev1 holds the first " +
                                    std::to_string(held) + " of 3000000 bytes"))
      << put.output();
}

// A large image with a short flash delay: the time it takes is printed.
TEST_F(Cli, TwentyMegabyteUpdateWithAShortFlashDelay) {
  start_dev1({"--flash-delay", "1"});
  // In chunks of 65536 bytes this makes 306 writes. At 1 ms each the delays add only about 0.3
  // seconds, so the time measured is nearly all transfer.
  std::string image = pattern(20 * 1000 * 1000);
  ASSERT_TRUE(vt::write_file(cloud.file("big.fw"), image));
  auto t0 = std::chrono::steady_clock::now();
  // The limit of 120 seconds is above the 60 tested below, so a run that is somewhat too slow
  // fails with its measured time instead of being cut off.
  vt::Run r = cloud.vc({"ota", "dev1", cloud.file("big.fw"), "--chunk", "65536"}, 120000);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LT(s, 60);
  // Compared to a bool, so that a failure does not print two strings of 20 MB.
  EXPECT_EQ(vt::read_file(sim_file("velvo.ota")) == image, true);
  RecordProperty("seconds", std::to_string(s));
  printf("20 MB firmware update: %.1f s\n", s);
}

TEST_F(Cli, ManyDevicesAtOnceEndWithATableOfResults) {
  ASSERT_TRUE(cloud.add_device("dev2"));
  ASSERT_TRUE(cloud.add_device("dev3"));  // stays offline
  start_dev1({"--flash-delay", "0"});
  auto sim2 = cloud.start_sim("dev2", {"--flash-delay", "0"});
  ASSERT_EQ(cloud.vc({"wait", "dev2", "--seconds", "30"}).status, 0);
  ASSERT_TRUE(vt::write_file(cloud.file("fw.bin"), pattern(20000)));

  // --online leaves out dev3, so the result is 2 of 2 and the status 0. 20000 bytes in chunks of
  // 4096 end with a short one of 3616 bytes.
  vt::Run r = cloud.vc({"ota", "--online", "dev*", cloud.file("fw.bin"), "--chunk", "4096"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "2 of 2 devices ok")) << r.out;
  for (const char *d : {"dev1", "dev2"}) {
    EXPECT_EQ(vt::read_file(cloud.sim_dir(d) + "/velvo.ota"), pattern(20000)) << d;
  }
  // --all includes dev3. Its failure makes the status 1 but does not hold up the others, and dev2
  // still gets the complete file.
  r = cloud.vc({"put", "--all", cloud.file("fw.bin"), "copy.bin"});
  EXPECT_EQ(r.status, 1) << "dev3 is offline";
  EXPECT_TRUE(has(r.out, "2 of 3 devices ok, 1 failed")) << r.out;
  EXPECT_TRUE(has(r.out, "dev3 ")) << r.out;
  EXPECT_TRUE(has(r.out, "dev3 is offline")) << r.out;
  EXPECT_EQ(vt::read_file(cloud.sim_dir("dev2") + "/copy.bin"), pattern(20000));

  r = cloud.vc({"call", "dev[12]", "Sys.GetInfo", "--path", "$.id"});
  EXPECT_EQ(r.status, 0) << r.err;
  // One " ok " for each of the two devices that dev[12] matches.
  EXPECT_EQ(count(r.out, " ok "), 2u) << r.out;
  r = cloud.vc({"devices", "dev*", "--state", "offline"});
  EXPECT_TRUE(has(r.out, "dev3") && !has(r.out, "dev1")) << r.out;
  r = cloud.vc({"devices", "--json", "--sort", "state"});
  EXPECT_TRUE(has(r.out, "\"fw_version\":\"1.2.15-simulator\"")) << r.out;
  EXPECT_LT(r.out.find("\"dev2\""), r.out.find("\"dev3\"")) << "online first";
}

TEST_F(Cli, ARefusedDeviceSaysWhy) {
  // The simulator gets a password, but ghost was never added to the cloud, which therefore turns
  // it away.
  ASSERT_TRUE(vt::write_file(cloud.password_file("ghost"), "not-a-listed-password\n"));
  auto ghost = cloud.start_sim("ghost");
  ASSERT_TRUE(ghost != nullptr);
  EXPECT_TRUE(vt::wait_until(
      [&] { return has(ghost->output(), "velvo-sim: offline: the cloud refused the password (HTTP 401 "); },
      20000))
      << ghost->output();
}

// Without --data-dir the simulator would make /spiffs at the root: where
// that does not exist, it asks for the option instead.
TEST(Simulator, AsksForADataDirectoryWhereNoSpiffsExists) {
  // An existing /spiffs would be used by the simulator, and the clean-up below would delete it, so
  // the test must not run there.
  if (vt::file_exists("/spiffs")) GTEST_SKIP() << "/spiffs exists on this machine";
  // The variable is overridden so that a directory set in the tester's own environment does not
  // replace the missing option.
  vt::Run r = vt::run({vt::sim_program(), "--password", "x"}, {"VELVO_DATA_DIR="}, 10000);
  // Looked up before the clean-up, which would otherwise hide that the directory had been made.
  bool made = vt::file_exists("/spiffs");
  if (made) vt::run({"rm", "-rf", "/spiffs"});  // the fault itself: undone
  EXPECT_FALSE(made);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has(r.err, "velvo-sim: give --data-dir DIR for the device's files")) << r.err;
}

// A simulator without --sntp on a machine whose names do not resolve (a
// network namespace of its own, with loopback only) says once which name
// failed and what to give.
TEST(Simulator, WithoutTheTimeSaysWhichNameFailedAndWhatToGive) {
  // Making a network namespace may need rights the tester lacks, so it is tried first with a
  // command that does nothing.
  if (vt::run({"/usr/bin/unshare", "-n", "true"}).status != 0) GTEST_SKIP() << "no network namespace here";
  vt::TempDir dir;
  vt::Process sim;
  // In a new namespace even loopback is down, so the shell brings it up first and goes on if that
  // fails. The simulator's path arrives as $0 and its options as "$@". exec puts it in the shell's
  // place, so stopping the process stops the simulator and not just a shell around it.
  ASSERT_TRUE(sim.start({"unshare", "-n", "sh", "-c", "ip link set lo up 2>/dev/null; exec \"$0\" \"$@\"",
                         vt::sim_program(), "--data-dir", dir.path(), "--password", "x"},
                        {"VELVO_SNTP_URL="}, dir.file("sim.log")));
  // Two failed look-ups must have happened before the output is read. Otherwise finding the
  // message once would not show that it is not repeated with each attempt.
  ASSERT_TRUE(vt::wait_until([&] { return count(sim.output(), "DNS error") >= 2; }, 30000))
      << sim.output();
  std::string out = sim.output();
  EXPECT_EQ(count(out, "velvo-sim: offline: no time: the time server's name "), 1u) << out;
  EXPECT_TRUE(has(out, " does not resolve (give --sntp URL; the development cloud's: velvo-cloud "
                       "endpoints sntp)"))
      << out;
}

}  // namespace
