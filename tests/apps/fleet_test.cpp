// A fleet on one machine: fifty simulated devices against one development
// cloud, started and stopped by "velvo-cloud fleet", called all at once,
// brought back after a cloud restart, and the refused ones backing off.
// It watches the refused devices for a minute, so it is a long test (it
// runs beside the others).
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cloud_process.h"
#include "testutil.h"

namespace {

size_t count(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) n++;
  return n;
}

std::string port_of(const std::string &url) {
  size_t colon = url.rfind(':');
  size_t end = url.find('/', colon);
  return url.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1);
}

// Processes whose command line holds text.
size_t processes_with(const std::string &text) {
  size_t n = 0;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent *e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string cmdline = vt::read_file(std::string("/proc/") + e->d_name + "/cmdline");
    for (char &ch : cmdline) ch = ch == '\0' ? ' ' : ch;
    n += cmdline.find(text) != std::string::npos;
  }
  closedir(proc);
  return n;
}

// The file methods reach a simulator's own files only: its password and
// its log are not among them.
TEST(Fleet, SimulatorSecretsAreOutOfReachOfTheFileMethods) {
  vt::CloudProcess cloud;
  ASSERT_TRUE(cloud.start()) << cloud.log();
  vt::Process fleet;
  ASSERT_TRUE(fleet.start({vt::cloud_program(), "--data-dir", cloud.data(), "fleet", "1"}, {},
                          cloud.file("fleet.log")));
  ASSERT_TRUE(vt::wait_until(
      [&] { return fleet.output().find("all 1 devices online") != std::string::npos || !fleet.running(); },
      60000))
      << fleet.output();
  ASSERT_EQ(vt::read_file(cloud.data() + "/fleet/sim0001/password").size(), 33u);  // beside
  vt::Run r = cloud.vc({"call", "sim0001", "FS.List"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("velvo.cfg"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\"password\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\"log\""), std::string::npos) << r.out;
  for (const char *name : {"password", "log"}) {
    SCOPED_TRACE(name);
    r = cloud.vc({"call", "sim0001", "FS.Get", std::string("{\"filename\":\"") + name + "\"}"});
    EXPECT_NE(r.status, 0) << r.out;
  }
  EXPECT_EQ(cloud.vc({"fleet", "stop"}).status, 0);
  int status = fleet.wait(30000);
  EXPECT_TRUE(WIFEXITED(status)) << fleet.output();
}

TEST(Fleet, FiftyDevicesComeOnlineAnswerComeBackAndRefusedOnesBackOff) {
  constexpr int kDevices = 50, kRefused = 5;
  vt::CloudProcess cloud;
  ASSERT_TRUE(cloud.start()) << cloud.log();
  vt::Process fleet;
  ASSERT_TRUE(fleet.start({vt::cloud_program(), "--data-dir", cloud.data(), "fleet",
                           std::to_string(kDevices)},
                          {}, cloud.file("fleet.log")));
  ASSERT_TRUE(vt::wait_until(
      [&] { return fleet.output().find("all 50 devices online") != std::string::npos || !fleet.running(); },
      120000))
      << fleet.output();
  ASSERT_TRUE(fleet.running()) << fleet.output();

  // One call to all: each answers with its own chip identifier.
  vt::Run r = cloud.vc({"call", "--all", "Sys.GetInfo", "--path", "$.id"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("50 of 50 devices ok"), std::string::npos) << r.out;
  std::set<std::string> ids;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, 3, "sim") == 0) ids.insert(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(ids.size(), (size_t) kDevices) << r.out;

  // The cloud restarts on the same ports: every device comes back.
  std::string ws = port_of(cloud.endpoint("device")), sntp = port_of(cloud.endpoint("sntp"));
  ASSERT_EQ(cloud.stop(), 0);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(cloud.start({"--ws-port", ws, "--sntp-port", sntp})) << cloud.log();
  r = cloud.vc({"wait", "--all", "--seconds", "60"}, 90000);
  ASSERT_EQ(r.status, 0) << r.err;
  printf("all %d back %.1f s after the restart\n", kDevices,
         std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

  // Devices taken off the list are refused; they try again less and less
  // often: over a minute, a handful of attempts each rather than sixty.
  std::vector<std::string> refused;
  for (int i = kDevices - kRefused + 1; i <= kDevices; i++) {
    refused.push_back("sim00" + std::to_string(i));
    ASSERT_EQ(cloud.vc({"remove-device", refused.back()}).status, 0);
  }
  auto log_of = [&](const std::string &name) {
    return vt::read_file(cloud.data() + "/fleet/" + name + "/log");
  };
  std::vector<size_t> before;
  for (const std::string &name : refused) before.push_back(count(log_of(name), "velvo-sim: offline: "));
  // The others stay online meanwhile.
  bool others_online = true;
  vt::wait_until(
      [&] {
        vt::Run d = cloud.vc({"devices", "--state", "offline", "sim*"});
        others_online = d.status == 0 && count(d.out, " offline ") <= (size_t) kRefused;
        return !others_online;
      },
      60000, 2000);
  EXPECT_TRUE(others_online);
  for (size_t i = 0; i < refused.size(); i++) {
    std::string log = log_of(refused[i]);
    size_t attempts = count(log, "velvo-sim: offline: ") - before[i];
    printf("%s: %zu attempts in a minute\n", refused[i].c_str(), attempts);
    EXPECT_GE(attempts, 4u) << refused[i] << ": it gave up\n" << log;
    EXPECT_LE(attempts, 10u) << refused[i] << ": no back-off\n" << log;
    EXPECT_NE(log.find("the cloud refused the password (HTTP 401 Unauthorized)"), std::string::npos)
        << log;
  }

  // Stopped by another command: every simulator ends.
  r = cloud.vc({"fleet", "stop"});
  EXPECT_EQ(r.status, 0) << r.err;
  int status = fleet.wait(30000);
  EXPECT_TRUE(WIFEXITED(status)) << fleet.output();
  EXPECT_EQ(processes_with(cloud.data() + "/fleet/"), 0u);
}

// A cloud on ports the system chose, started again on its data directory:
// it takes the same ports, and the fleet comes back. When a port is taken
// meanwhile, the fleet says so and starts its simulators for the new one.
TEST(Fleet, FollowsItsCloudAcrossRestartsOnPortZero) {
  vt::CloudProcess cloud;
  ASSERT_TRUE(cloud.start()) << cloud.log();
  vt::Process fleet;
  ASSERT_TRUE(fleet.start({vt::cloud_program(), "--data-dir", cloud.data(), "fleet", "3"}, {},
                          cloud.file("fleet.log")));
  vt::Run r = cloud.vc({"wait", "--all", "--timeout", "60"}, 90000);
  ASSERT_EQ(r.status, 0) << r.err << fleet.output();
  std::string device = cloud.endpoint("device");

  ASSERT_EQ(cloud.stop(), 0);
  ASSERT_TRUE(cloud.start()) << cloud.log();
  EXPECT_EQ(cloud.endpoint("device"), device);
  r = cloud.vc({"wait", "--all", "--timeout", "45"}, 90000);
  EXPECT_EQ(r.status, 0) << r.err << fleet.output();

  // Another program holds the device port when the cloud starts again.
  ASSERT_EQ(cloud.stop(), 0);
  ASSERT_TRUE(vt::wait_until(
      [&] { return fleet.output().find("the cloud stopped serving") != std::string::npos; }, 20000))
      << fleet.output();
  int fd = socket(AF_INET, SOCK_STREAM, 0), on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons((uint16_t) atoi(port_of(device).c_str()));
  ASSERT_EQ(bind(fd, (sockaddr *) &sin, sizeof(sin)), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  ASSERT_TRUE(cloud.start()) << cloud.log();
  close(fd);
  EXPECT_NE(cloud.endpoint("device"), device);
  EXPECT_NE(cloud.log().find("the device port " + port_of(device) + " of the last run is taken"),
            std::string::npos)
      << cloud.log();
  r = cloud.vc({"wait", "--all", "--timeout", "45"}, 90000);
  EXPECT_EQ(r.status, 0) << r.err << fleet.output();
  EXPECT_NE(fleet.output().find("the cloud now serves at " + cloud.endpoint("device")),
            std::string::npos)
      << fleet.output();
  EXPECT_TRUE(vt::wait_until(
      [&] { return fleet.output().find("all 3 devices back online") != std::string::npos; }, 20000))
      << fleet.output();
  EXPECT_EQ(cloud.vc({"fleet", "stop"}).status, 0);
  fleet.wait(30000);
}

}  // namespace
