// The tour of scripts/tour.sh end to end, as the demo command runs it: the
// development cloud and a simulated device, every step, a clean end.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

// Runs the tour script under bash as a child process and judges it from outside: by its exit
// status, its captured output, and the processes and files that remain afterwards. Each test hands
// the script a fresh temporary directory as TMPDIR, so that directory's path doubles as the marker
// by which leftover processes are found in /proc. The log goes to a separate directory, which
// keeps it out of the search for leftover files.
const std::string kTour = std::string(VELVO_SOURCE_DIR) + "/scripts/tour.sh";

// Processes whose command line names path (the tour's files live there).
std::vector<std::string> processes_using(const std::string &path) {
  std::vector<std::string> found;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent *e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string cmdline = vt::read_file(std::string("/proc/") + e->d_name + "/cmdline");
    // The kernel separates the arguments with NUL bytes; as spaces they print readably when a test
    // lists the processes it found.
    for (char &ch : cmdline) {
      if (ch == '\0') ch = ' ';
    }
    if (cmdline.find(path) != std::string::npos) found.push_back(cmdline);
  }
  closedir(proc);
  return found;
}

// Gives -1 for a negative wait status or a death by signal, which no real exit code (0 to 255) can
// equal.
int exit_status(int wait_status) {
  return wait_status >= 0 && WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

TEST(Tour, RunsEveryStepAndLeavesNothingBehind) {
  vt::TempDir tmp, log;
  vt::Process tour;
  ASSERT_TRUE(tour.start({"bash", kTour, VELVO_BINARY_DIR}, {"TMPDIR=" + tmp.path()},
                         log.file("tour.log")));
  int status = tour.wait(180000);
  std::string out = tour.output();
  ASSERT_EQ(exit_status(status), 0) << out;
  for (const char *text : {"\"public_key\":", "\"FS.Get\"", "demo.greeting hello from the tour",
                           "the 10000 bytes read back are the ones written",
                           "ota firmware.bin: done", "the device's update area (velvo.ota) holds",
                           "DB.NewData true", "sim1 ended with status 0",
                           "velvo-cloud stopped", "Tour complete: all 11 steps worked."}) {
    EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
  }
  // Comparing with an empty list, not a count, makes a failure print the command lines left
  // running.
  EXPECT_EQ(processes_using(tmp.path()), std::vector<std::string>());
  DIR *d = opendir(tmp.path().c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> left;
  while (dirent *e = readdir(d)) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") left.push_back(e->d_name);
  }
  closedir(d);
  // The message is evaluated only when the check fails, so left[0] is never read from an empty
  // list.
  EXPECT_TRUE(left.empty()) << "the tour's files stay behind: " << left[0];
}

// --stay prints lines to try: those that send files name files that are
// there, and run as printed.
TEST(Tour, StayPrintsLinesThatWork) {
  vt::TempDir tmp, log;
  vt::Process tour;
  ASSERT_TRUE(tour.start({"bash", kTour, VELVO_BINARY_DIR, "--stay"}, {"TMPDIR=" + tmp.path()},
                         log.file("tour.log")));
  ASSERT_TRUE(vt::wait_until([&] { return tour.output().find("Press Ctrl-C") != std::string::npos; },
                             120000))
      << tour.output();
  std::string out = tour.output(), lines;
  // A last line without a newline ends at out.size(), which puts pos past the end and stops the
  // loop.
  for (size_t pos = 0; pos < out.size();) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    // A match at position 0 means the line starts with this text, its two-space indent included.
    if (line.find("  export VELVO_CLOUD_DIR=") == 0 || line.find("  velvo-cloud put ") == 0 ||
        line.find("  velvo-cloud ota ") == 0) {
      lines += line + "\n";
    }
  }
  // Without this, a tour that printed no such lines would pass with an empty script.
  ASSERT_NE(lines.find("velvo-cloud ota "), std::string::npos) << out;
  // With set -e the first failing line decides the status; otherwise only the last one would
  // count.
  ASSERT_TRUE(vt::write_file(log.file("lines.sh"), "set -e\n" + lines));
  vt::Process try_them;
  ASSERT_TRUE(try_them.start({"bash", log.file("lines.sh")}, {}, log.file("lines.log")));
  int status = try_them.wait(120000);
  EXPECT_EQ(exit_status(status), 0) << lines << try_them.output();
  // The tour has to stay up until the printed lines have run, so it is interrupted only now.
  // Status 0 then also shows that the signal itself did not kill it.
  tour.kill(SIGINT);
  EXPECT_EQ(exit_status(tour.wait(30000)), 0) << tour.output();
  EXPECT_EQ(processes_using(tmp.path()), std::vector<std::string>());
}

TEST(Tour, AFailedStepEndsItWithStatusOneAndStopsTheCloud) {
  // A build whose device program ends at once.
  vt::TempDir tmp, build, log;
  ASSERT_EQ(mkdir(build.file("apps").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(build.file("apps/velvo-cloud").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(build.file("apps/velvo-sim").c_str(), 0755), 0);
  // The cloud is the real one, so the stub device program is what makes the tour fail.
  ASSERT_EQ(symlink(VELVO_BINARY_DIR "/apps/velvo-cloud/velvo-cloud",
                    build.file("apps/velvo-cloud/velvo-cloud").c_str()),
            0);
  ASSERT_TRUE(vt::write_file(build.file("apps/velvo-sim/velvo-sim"), "#!/bin/sh\nexit 3\n"));
  ASSERT_EQ(chmod(build.file("apps/velvo-sim/velvo-sim").c_str(), 0755), 0);

  vt::Process tour;
  ASSERT_TRUE(
      tour.start({"bash", kTour, build.path()}, {"TMPDIR=" + tmp.path()}, log.file("tour.log")));
  int status = tour.wait(60000);
  std::string out = tour.output();
  // The script's own status is 1; the stub's 3 shows up only in the message checked next.
  EXPECT_EQ(exit_status(status), 1) << out;
  EXPECT_NE(out.find("FAILED: sim1 ended (status 3) before it came online"), std::string::npos)
      << out;
  EXPECT_NE(out.find("velvo-cloud serving"), std::string::npos) << "the log is shown: " << out;
  EXPECT_EQ(processes_using(tmp.path()), std::vector<std::string>());
}

}  // namespace
