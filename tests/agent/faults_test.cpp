// The simulated device under faults from outside: a cloud that keeps
// dropping the link while calls and notifications stream both ways, a data
// directory that fills up or turns read-only, and a device killed with
// SIGKILL in the middle of configuration updates, round after round.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tarn.h"
#include "test_cloud.h"
#include "velvo.h"

namespace {

using Drop = vt::TestCloud::Drop;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Sanitizer reports of the simulator go to files of their own, so that
// they are found whatever the environment's options say. The leak check
// runs when the device restarts (Sys.Reboot); a kill skips it.
class SanitizerReports {
 public:
  std::vector<std::string> env() const {
    const char *given = getenv("ASAN_OPTIONS");
    std::string opts = given != nullptr ? given : "";
    if (!opts.empty()) opts += ":";
    return {"ASAN_OPTIONS=" + opts + "detect_leaks=1:log_path=" + dir_.file("report")};
  }
  std::string text() const {
    std::string all;
    DIR *d = opendir(dir_.path().c_str());
    for (struct dirent *e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
      if (std::string(e->d_name).rfind("report", 0) == 0)
        all += vt::read_file(dir_.file(e->d_name));
    }
    if (d != nullptr) closedir(d);
    return all;
  }

 private:
  vt::TempDir dir_;
};

int fd_count(pid_t pid) {
  DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  for (struct dirent *e = readdir(d); e != nullptr; e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

std::string set_params(const std::string &name, const std::string &value) {
  return "{\"name\":\"" + name + "\",\"value\":\"" + value + "\"}";
}

bool has_member(const std::string &json, const char *path) {
  return tarn_find(json.c_str(), (int) json.size(), path, nullptr, nullptr) != 0;
}

double set_result(const std::string &reply) { return vt::json_value(reply, "$.result.result"); }

class AgentFaults : public vt::CloudTest {
 protected:
  // Restarts the device through Sys.Reboot: it must end with status 0,
  // which in a sanitized build also means that no leak was found.
  void reboot_cleanly(vt::TestCloud &net, vt::DeviceSim &device, const SanitizerReports &reports) {
    EXPECT_TRUE(vt::json_is_true(net.call("Sys.Reboot"), "$.result"));
    int status = device.wait_exit(20000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << "\n"
        << reports.text() << tail(device.output());
    EXPECT_EQ(reports.text(), "");
  }
  static std::string tail(const std::string &text) {
    return text.size() > 3000 ? "..." + text.substr(text.size() - 3000) : text;
  }
};

// ---- The link dropped while calls and notifications stream ----

struct StreamedCall {
  const char *method;
  const char *params;  // "%d" stands for a running number
  bool error;          // answered with an error
};

const StreamedCall kStream[] = {
    {"Sys.GetInfo", "", false}, {"Sys.Set", "{\"name\":\"storm.counter\",\"value\":\"%d\"}", false},
    {"RPC.List", "", false},    {"FS.Get", "{\"filename\":\"velvo.cfg\",\"len\":64}", false},
    {"No.Such", "", true},      {"FS.List", "", false},
};

bool answered_with_error(const std::string &method) {
  for (const StreamedCall &c : kStream) {
    if (method == c.method) return c.error;
  }
  return false;
}

std::string with_number(const char *params, int n) {
  std::string p = params;
  size_t at = p.find("%d");
  return at == std::string::npos ? p : p.replace(at, 2, std::to_string(n));
}

// A call sent this long before its link was dropped must have its reply.
constexpr int64_t kReplyTimeMs = 1000;

// "Answers every call it received on an open link": every call sent on a
// link that stayed open kReplyTimeMs after it was sent has exactly one
// reply, on that link; calls sent later may go unanswered; no call is
// answered twice or on another link; the link ends only when the cloud
// drops it.
TEST_F(AgentFaults, LinkDroppedWhileCallsAndNotificationsStream) {
  SanitizerReports reports;
  std::vector<std::string> args = vt::device_args(cloud, *pki_);
  args.insert(args.end(), {"--password", "secret", "--sensor", "0.05"});
  ASSERT_TRUE(sim.start(data.path(), args, reports.env()));
  const Drop drops[] = {Drop::kCloseFrame, Drop::kEnd, Drop::kReset};
  constexpr int kDrops = 9;
  std::mt19937 rng(13);
  std::vector<int> fds;
  int n = 0;
  for (int round = 0;; round++) {
    ASSERT_TRUE(cloud.wait_links(round + 1, 10000)) << "link " << round + 1 << "\n"
                                                    << tail(sim.output());
    fds.push_back(fd_count(sim.pid()));
    if (round == kDrops) break;
    int64_t until = vt::TestCloud::steady_ms() + 1200 + (int64_t) (rng() % 1300);
    while (vt::TestCloud::steady_ms() < until) {
      if (cloud.pending_calls() >= 4) {
        sleep_ms(1);
        continue;
      }
      const StreamedCall &c = kStream[(size_t) n % std::size(kStream)];
      cloud.send_call(c.method, with_number(c.params, n));
      n++;
    }
    cloud.drop_link(drops[round % std::size(drops)]);
    ASSERT_TRUE(cloud.wait_unlinked()) << "link " << round + 1 << " stays open";
  }
  ASSERT_NE(cloud.call("Sys.GetInfo"), "") << "the device answers no more";

  std::vector<vt::TestCloud::LinkRecord> links = cloud.link_log();
  ASSERT_EQ(links.size(), (size_t) kDrops + 1);
  for (const auto &l : links) {
    SCOPED_TRACE("link " + std::to_string(l.number));
    EXPECT_EQ(l.other_frames, 0);
    if (l.number > kDrops) continue;  // the last one, still open
    EXPECT_GE(l.dropped_ms, 0) << "closed before the cloud dropped it";
    EXPECT_GE(l.closed_ms, l.dropped_ms);
    EXPECT_GT(l.notifications, 0) << "no notification arrived on it";
  }
  int answered = 0, lost = 0;
  for (const auto &c : cloud.call_log()) {
    if (c.link == 0) continue;  // found no link to go out on
    SCOPED_TRACE("call " + std::to_string(c.id) + " " + c.method + " on link " +
                 std::to_string(c.link));
    ASSERT_LE(c.link, (int) links.size());
    ASSERT_LE(c.replies.size(), 1u) << "answered twice";
    const auto &link = links[(size_t) c.link - 1];
    if (c.replies.empty()) {
      EXPECT_GE(c.sent_ms + kReplyTimeMs, link.dropped_ms) << "unanswered on an open link";
      lost++;
      continue;
    }
    answered++;
    EXPECT_EQ(c.replies[0].first, c.link) << "answered on another link";
    const std::string &reply = c.replies[0].second;
    bool is_error = vt::json_value(reply, "$.error.code") == -32601;
    bool expect_error = answered_with_error(c.method);
    EXPECT_EQ(is_error, expect_error) << reply;
    if (!expect_error) {
      EXPECT_TRUE(has_member(reply, "$.result")) << reply;
    }
    if (c.method == "Sys.Set") {
      EXPECT_EQ(set_result(reply), 0) << reply;
    }
  }
  EXPECT_GT(answered, kDrops * 20);
  printf("links %zu, calls answered %d, left unanswered by a drop %d, descriptors %s\n",
         links.size(), answered, lost, ::testing::PrintToString(fds).c_str());
  // A descriptor kept per link would show as one more per round.
  EXPECT_LE(*std::max_element(fds.begin(), fds.end()), fds.front() + 3)
      << ::testing::PrintToString(fds);
  reboot_cleanly(cloud, sim, reports);
}

// ---- The data directory full or read-only ----

// Writes blocks to path until the file system has no room left.
bool fill_up(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  ssize_t n;
  while ((n = write(fd, block.data(), block.size())) > 0) {
  }
  bool full = n < 0 && errno == ENOSPC;
  close(fd);
  return full;
}

// The data directory as a small file system of the simulator's own: a
// tmpfs mounted over it in a mount namespace of its own (for a user
// without privileges inside a user namespace), so that it really fills up
// or turns read-only, with ENOSPC and EROFS that bind root as well.
// Permission bits would not: root passes them. The test reaches its files
// through /proc/PID/root.
class PrivateDisk {
 public:
  explicit PrivateDisk(const std::string &dir) : dir_(dir) {}
  // True when the launcher works here: namespaces, tmpfs and mount(8).
  bool available() const {
    std::vector<std::string> argv = launcher(16);
    argv.push_back("true");
    vt::Process probe;
    if (!probe.start(argv)) return false;
    int status = probe.wait(10000);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  std::vector<std::string> launcher(int size_kb) const {
    std::vector<std::string> argv = unshare_argv();
    argv.insert(argv.end(), {"sh", "-c",
                             "mount -t tmpfs -o size=" + std::to_string(size_kb) +
                                 "k,mode=0700 velvo-data \"$0\" && exec \"$@\"",
                             dir_});
    return argv;
  }
  void attach(pid_t pid) { pid_ = pid; }
  std::string file(const std::string &name) const {
    return "/proc/" + std::to_string(pid_) + "/root" + dir_ + "/" + name;
  }
  // Fills it with a file of the test's until no block is left. The
  // records file goes first, as when the cloud has fetched and removed
  // it, with the device held still: the next record finds no room at all
  // rather than the slack in the last block of its file.
  bool fill() {
    kill(pid_, SIGSTOP);
    unlink(file("velvo.unsent").c_str());
    bool full = fill_up(file("filler"));
    kill(pid_, SIGCONT);
    return full;
  }
  bool unfill() { return unlink(file("filler").c_str()) == 0; }
  // The mount's own read-only flag. It cannot be set while a file is open
  // for writing: tried again a while.
  bool set_readonly(bool readonly) {
    std::string cmd = "nsenter -t " + std::to_string(pid_) +
                      (geteuid() == 0 ? "" : " -U --preserve-credentials") +
                      " -m mount -o remount,bind," + (readonly ? "ro " : "rw ") + dir_ +
                      " >/dev/null 2>&1";
    return vt::wait_until([&] { return system(cmd.c_str()) == 0; }, 3000, 20);
  }

 private:
  static std::vector<std::string> unshare_argv() {
    if (geteuid() == 0) return {"unshare", "-m"};
    return {"unshare", "-r", "-m"};
  }
  std::string dir_;
  pid_t pid_ = -1;
};

struct StorageFault {
  const char *what;
  bool (*begin)(PrivateDisk &);
  bool (*end)(PrivateDisk &);
  int err;  // errno of the failed writes
};

const StorageFault kStorageFaults[] = {
    {"full", [](PrivateDisk &d) { return d.fill(); }, [](PrivateDisk &d) { return d.unfill(); },
     ENOSPC},
    {"read-only", [](PrivateDisk &d) { return d.set_readonly(true); },
     [](PrivateDisk &d) { return d.set_readonly(false); }, EROFS},
};

// The line of the output that holds text, "" if none.
std::string line_with(const std::string &out, const std::string &text) {
  size_t at = out.find(text);
  if (at == std::string::npos) return "";
  size_t start = out.rfind('\n', at), end = out.find('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return out.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool ends_with(const std::string &s, const std::string &suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Every line a whole sensor record.
bool whole_records(const std::string &text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("sensor {\"temperature\":", 0) != 0 || !ends_with(line, "}")) return false;
  }
  return text.empty() || text.back() == '\n';
}

// While the directory is full or read-only, every update fails and says
// so (the console in its output, the cloud in the reply), stored records
// fail whole, and the configuration stays as it was; once the fault is
// gone, updates and records work again.
TEST_F(AgentFaults, DataDirectoryFullOrReadOnly) {
  VT_REQUIRE_PROGRAM("unshare");
  VT_REQUIRE_PROGRAM("nsenter");
  VT_REQUIRE_PROGRAM("mount");
  if (!PrivateDisk(data.path()).available()) {
    if (vt::in_ci()) FAIL() << "no mount namespace with a tmpfs under CI";
    GTEST_SKIP() << "mount namespaces with a tmpfs are not available here";
  }
  const std::string blob(8192, 'A');  // Base64 of 6 KiB
  for (const StorageFault &f : kStorageFaults) {
    SCOPED_TRACE(f.what);
    vt::TestCloud net;
    ASSERT_TRUE(net.start(pki_->cert("localhost"), pki_->key("localhost")));
    vt::TempDir dir;
    PrivateDisk disk(dir.path());
    SanitizerReports reports;
    vt::DeviceSim device;
    device.launcher(disk.launcher(256));
    std::vector<std::string> args = vt::device_args(net, *pki_);
    args.insert(args.end(), {"--password", "secret", "--sensor", "0.02"});
    ASSERT_TRUE(device.start(dir.path(), args, reports.env()));
    disk.attach(device.pid());
    ASSERT_TRUE(net.wait_links(1, 10000)) << tail(device.output());
    ASSERT_EQ(set_result(net.call("Sys.Set", set_params("site.name", "before"))), 0);
    const std::string before = vt::read_file(disk.file("velvo.cfg"));
    ASSERT_NE(vt::config_value(before, "device.public_key"), "");
    ASSERT_EQ(vt::config_value(before, "site.name"), "before");

    ASSERT_TRUE(f.begin(disk));
    size_t stored_before = device.count("stored 0");
    for (const auto &[name, value] : {std::pair<const char *, const char *>{"site.name", "during"},
                                      {"site.name", ""},
                                      {"device.pass", "other"}}) {
      SCOPED_TRACE(std::string("Sys.Set ") + name + " " + value);
      EXPECT_EQ(set_result(net.call("Sys.Set", set_params(name, value))), -1);
    }
    std::string error = line_with(device.output(), "site.name: cannot");
    EXPECT_TRUE(ends_with(error, ": " + std::to_string(f.err))) << "[" << error << "]";
    ASSERT_TRUE(device.input("set site.note during\n"));
    EXPECT_TRUE(device.wait_output("site.note: cannot")) << tail(device.output());
    std::string put = net.call("FS.Put", "{\"filename\":\"upload.bin\",\"data\":\"" + blob + "\"}");
    EXPECT_EQ(vt::json_value(put, "$.error.code"), 500) << put;
    EXPECT_EQ(vt::json_value(put, "$.error.data.errno"), f.err) << put;
    // A replacement that cannot be written leaves the old file whole.
    put = net.call("FS.Put", "{\"filename\":\"velvo.cfg\",\"data\":\"" + blob + "\"}");
    EXPECT_EQ(vt::json_value(put, "$.error.code"), 500) << put;
    EXPECT_EQ(vt::json_value(put, "$.error.data.errno"), f.err) << put;
    EXPECT_TRUE(vt::wait_until([&] { return device.count("stored 0") > stored_before; }))
        << tail(device.output());
    EXPECT_TRUE(has_member(net.call("Sys.GetInfo"), "$.result.public_key"));
    EXPECT_EQ(vt::read_file(disk.file("velvo.cfg")), before);
    EXPECT_FALSE(vt::file_exists(disk.file("velvo.cfg.tmp")));

    ASSERT_TRUE(f.end(disk));
    EXPECT_EQ(set_result(net.call("Sys.Set", set_params("site.name", "after"))), 0);
    ASSERT_TRUE(device.input("set site.note after\n"));
    std::string expected = before;
    expected.replace(expected.find("site.name before"), 16, "site.name after");
    expected += "site.note after\n";
    EXPECT_TRUE(vt::wait_until([&] { return vt::read_file(disk.file("velvo.cfg")) == expected; }))
        << vt::read_file(disk.file("velvo.cfg"));
    size_t stored = device.count("stored 1");
    EXPECT_TRUE(vt::wait_until([&] { return device.count("stored 1") > stored; }));
    EXPECT_TRUE(whole_records(vt::read_file(disk.file("velvo.unsent"))))
        << vt::read_file(disk.file("velvo.unsent"));
    reboot_cleanly(net, device, reports);
  }
}

bool write_text(const char *path, const std::string &text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t) text.size();
  if (fd >= 0) close(fd);
  return ok;
}

// The calling process gets mounts of its own and dir becomes a tmpfs of
// size_kb there; a user without privileges maps itself to root in a user
// namespace first. Only for a single-threaded child.
bool enter_private_tmpfs(const std::string &dir, int size_kb) {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (unshare(CLONE_NEWNS | (uid == 0 ? 0 : CLONE_NEWUSER)) != 0) return false;
  if (uid != 0 && !(write_text("/proc/self/setgroups", "deny") &&
                    write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                    write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))) {
    return false;
  }
  std::string opts = "size=" + std::to_string(size_kb) + "k,mode=0700";
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("velvo-data", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
}

// Runs body in a child process whose dir is a small tmpfs of its own and
// returns the text body returned ("" when the set-up failed).
std::string in_private_tmpfs(const std::string &dir, int size_kb,
                             std::string (*body)(const std::string &dir)) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  pid_t pid = fork();
  if (pid < 0) return "";
  if (pid == 0) {
    close(fds[0]);
    std::string out = enter_private_tmpfs(dir, size_kb) ? body(dir) : "";
    for (size_t off = 0; off < out.size();) {
      ssize_t n = write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += (size_t) n;
    }
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) text.append(buf, (size_t) n);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return text;
}

// Records of about 1 KiB, so that one of them meets the end of the room
// half-way: "CODES\nFILE", CODES being each store's result, with "full"
// where the disk filled up.
std::string store_until_full(const std::string &dir) {
  VelvoSimSetDataDir(dir.c_str());
  const std::string pad(1000, 'x');
  std::string codes;
  auto store = [&](int i) {
    codes += std::to_string(VelvoStore("t", "{%Q:%d,%Q:%Q}", "i", i, "pad", pad.c_str())) + " ";
  };
  for (int i = 0; i < 3; i++) store(i);
  codes += fill_up(dir + "/filler") ? "full " : "room ";
  for (int i = 3; i < 7; i++) store(i);
  unlink((dir + "/filler").c_str());
  store(7);
  return codes + "\n" + vt::read_file(dir + "/velvo.unsent");
}

// A record that does not fit is reported as not stored and leaves nothing
// behind: the records that were reported stored are in the file, whole and
// once each, and the next one after the disk has room again starts a line
// of its own.
TEST(StoredData, RecordsOnAFullDisk) {
  vt::TempDir dir;
  std::string out = in_private_tmpfs(dir.path(), 16, store_until_full);
  if (out.empty()) {
    if (vt::in_ci()) FAIL() << "no mount namespace under CI";
    GTEST_SKIP() << "mount namespaces are not available here";
  }
  std::istringstream in(out);
  std::string codes_line, line;
  std::getline(in, codes_line);
  std::istringstream codes(codes_line);
  std::vector<std::string> results;
  for (std::string w; codes >> w;) results.push_back(w);
  ASSERT_EQ(results.size(), 9u) << codes_line;
  ASSERT_EQ(results[3], "full") << codes_line;
  results.erase(results.begin() + 3);
  EXPECT_NE(std::find(results.begin() + 3, results.begin() + 7, "0"), results.begin() + 7)
      << "every record stored on a full disk: " << codes_line;
  EXPECT_EQ(results.front(), "1");
  EXPECT_EQ(results.back(), "1");
  // Lines as "record N" when whole, else their first bytes.
  std::vector<std::string> expected, found;
  for (size_t i = 0; i < results.size(); i++) {
    if (results[i] == "1") expected.push_back("record " + std::to_string(i));
  }
  const std::string tail = ",\"pad\":\"" + std::string(1000, 'x') + "\"}";
  while (std::getline(in, line)) {
    int i = -1;
    bool whole = sscanf(line.c_str(), "t {\"i\":%d", &i) == 1 &&
                 line == "t {\"i\":" + std::to_string(i) + tail;
    found.push_back(whole ? "record " + std::to_string(i) : "torn: " + line.substr(0, 40));
  }
  EXPECT_EQ(found, expected) << codes_line;
  EXPECT_EQ(out.back(), '\n');
}

// ---- Killed during configuration updates ----

// What a kill may change: the two counters. Everything else must stay as
// seeded, in its order.
struct Counters {
  std::string rest;               // the other lines
  long console = -1, cloud = -1;  // -1: absent
  bool well_formed = true;
};

Counters split_counters(const std::string &text) {
  Counters c;
  c.well_formed = text.empty() || text.back() == '\n';
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    long *counter = line.rfind("counter.console ", 0) == 0 ? &c.console
                    : line.rfind("counter.cloud ", 0) == 0 ? &c.cloud
                                                           : nullptr;
    if (counter == nullptr) {
      c.rest += line + "\n";
      continue;
    }
    std::string value = line.substr(line.find(' ') + 1);
    bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
    c.well_formed = c.well_formed && digits && *counter == -1;
    *counter = digits ? atol(value.c_str()) : -2;
  }
  return c;
}

// The device is killed with SIGKILL while the console and the cloud keep
// updating its configuration, and started again, round after round. After
// each kill the file is whole: every seeded entry as it was, and each
// counter at a value that was sent, no older than what the device had
// confirmed (the console's "CLI output end", the reply's "result" 0) and
// never going back. Each start links with the configured URL and password
// (the command line names others) and reports the configured key.
TEST_F(AgentFaults, KilledDuringUpdatesRestartsWithItsConfiguration) {
  std::string seed =
      "device.pass cfgpass\nvelvo.url " + cloud.url() + "\ndevice.public_key FixedKey0123\n";
  for (int i = 0; i < 40; i++) {
    seed +=
        "filler." + std::to_string(100 + i) + " " + std::string(90, (char) ('a' + i % 26)) + "\n";
  }
  ASSERT_TRUE(vt::write_file(cfg(), seed));
  const std::vector<std::string> args = {"--url",      "wss://localhost:1/api/v2/rpc",
                                         "--ca-file",  pki_->ca_file(),
                                         "--sntp",     cloud.sntp_url(),
                                         "--password", "initpass"};
  SanitizerReports reports;
  std::mt19937 rng(5);
  constexpr int kKills = 10;
  long console_next = 0, cloud_next = 0, console_min = -1, cloud_min = -1;
  for (int round = 0; round <= kKills; round++) {
    SCOPED_TRACE("start " + std::to_string(round + 1));
    auto device = std::make_unique<vt::DeviceSim>();
    ASSERT_TRUE(device->start(data.path(), args, reports.env()));
    ASSERT_TRUE(cloud.wait_links(round + 1, 10000)) << tail(device->output());
    EXPECT_EQ(cloud.header("Authorization"), "Bearer cfgpass");
    EXPECT_EQ(vt::json_string(cloud.call("Sys.GetInfo"), "$.result.public_key"), "FixedKey0123");
    if (round == kKills) {
      reboot_cleanly(cloud, *device, reports);
      break;
    }
    std::atomic<bool> stop{false};
    std::atomic<long> console_sent{console_next - 1}, cloud_sent{cloud_next - 1}, cloud_acked{-1};
    const long console_base = console_next;
    std::thread console([&] {
      for (long v = console_base; !stop; v++) {
        if (!device->input("set counter.console " + std::to_string(v) + "\n")) break;
        console_sent = v;
      }
    });
    std::thread updater([&] {
      for (long v = cloud_next; !stop; v++) {
        cloud_sent = v;
        std::string reply =
            cloud.call("Sys.Set", set_params("counter.cloud", std::to_string(v)), 1000);
        if (set_result(reply) == 0) cloud_acked = v;
      }
    });
    sleep_ms(100 + (int) (rng() % 700));
    device->kill(SIGKILL);
    int status = device->wait_exit(5000);
    stop = true;
    console.join();
    updater.join();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(reports.text(), "");

    const std::string text = vt::read_file(cfg());
    const Counters c = split_counters(text);
    ASSERT_TRUE(c.well_formed) << text;
    ASSERT_TRUE(c.rest == seed) << "seeded entries changed:\n" << text;
    size_t confirmed = device->count("--- CLI output end");
    long console_acked = confirmed > 0 ? console_base + (long) confirmed - 1 : -1;
    EXPECT_GE(c.console, std::max(console_acked, console_min));
    EXPECT_LE(c.console, console_sent.load());
    EXPECT_GE(c.cloud, std::max(cloud_acked.load(), cloud_min));
    EXPECT_LE(c.cloud, cloud_sent.load());
    printf("round %d: console %ld of %ld sent, cloud %ld of %ld sent\n", round, c.console,
           console_sent.load(), c.cloud, cloud_sent.load());
    console_min = c.console;
    cloud_min = c.cloud;
    console_next = console_sent + 1;
    cloud_next = cloud_sent + 1;
  }
}

}  // namespace
