// The configuration store on files in a temporary data directory: lookups,
// updates, refused entries, reset, file mode, and updates killed midway.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <string>

#include "testutil.h"
#include "velvo.h"

namespace {

class ConfigStore : public ::testing::Test {
 protected:
  void SetUp() override { VelvoSimSetDataDir(dir.path().c_str()); }
  // The data directory is a process-wide setting, and dir is destroyed after TearDown, so the
  // store must stop pointing there first.
  void TearDown() override { VelvoSimSetDataDir(nullptr); }
  std::string cfg() const { return dir.file("velvo.cfg"); }
  vt::TempDir dir;
};

// Every line "name value\n" with a one-word name and a value.
bool well_formed(const std::string &text) {
  // An empty file counts as well formed; a last line without its newline does not, as it could be
  // a torn write.
  if (!text.empty() && text.back() != '\n') return false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t space = line.find(' ');
    // Rejects " v" (no name), "a" and an empty line (no space), and "a " (no value).
    if (space == 0 || space == std::string::npos || space + 1 == line.size()) return false;
  }
  return true;
}

struct LookupCase {
  const char *file;
  const char *name;
  // The size told to the lookup, which may be less than the real 64-byte buffer.
  size_t bufsize;
  // 0 is a hit, -2 a buffer too small for the value and -3 a file without the entry.
  // LookupWithoutFile covers -1, where there is no file.
  int rc;
  const char *value;
};

TEST_F(ConfigStore, Lookup) {
  const std::string long_value(300, 'v');
  // A line longer than any fixed buffer, whose tail looks like an entry.
  const std::string long_line = "note " + std::string(250, 'x') + " device.pass evil\n";
  // The first of two equal names wins, names are case-sensitive, and a '#' line is no entry even
  // when asked for by that name. "1234" needs 5 bytes with its terminator, so size 4 gives -2. In
  // long_line, "note " and the 250 x make 255 characters, exactly what fgets takes into a 256-byte
  // buffer; a reader working in such pieces would meet " device.pass evil" as a line of its own.
  const LookupCase cases[] = {
      {"a.b x y\n", "a.b", 64, 0, "x y"},
      {"c 1\na.b 1\na.b 2\n", "a.b", 64, 0, "1"},
      {"  a.b \t v w  \n", "a.b", 64, 0, "v w  "},
      {"a.b\tv\n", "a.b", 64, 0, "v"},
      {"a.b 1\r\n", "a.b", 64, 0, "1"},
      {"a.b last", "a.b", 64, 0, "last"},
      {"A.B 1\n", "a.b", 64, -3, ""},
      {"#a.b 1\n", "#a.b", 64, -3, ""},
      {"# a.b 1\n", "a.b", 64, -3, ""},
      {"a.b\n", "a.b", 64, -3, ""},
      {"a.b   \r\n", "a.b", 64, -3, ""},
      {"wifi.sta.ssid net\n", "wifi.sta", 64, -3, ""},
      {"a.b 1234\n", "a.b", 4, -2, ""},
      {"a.b 1234\n", "a.b", 5, 0, "1234"},
      {"", "a.b", 64, -3, ""},
      {long_line.c_str(), "device.pass", 64, -3, ""},
  };
  for (const LookupCase &c : cases) {
    SCOPED_TRACE(std::string("file: ") + c.file + " name: " + c.name);
    ASSERT_TRUE(vt::write_file(cfg(), c.file));
    // Refilled for each case, because a failed lookup must leave the caller's buffer as it was.
    char buf[64] = "untouched";
    EXPECT_EQ(VelvoConfigGet(c.name, buf, c.bufsize), c.rc);
    EXPECT_STREQ(buf, c.rc == 0 ? c.value : "untouched");
  }
  ASSERT_TRUE(vt::write_file(cfg(), "k " + long_value + "\n"));
  std::string big(400, '\0');
  ASSERT_EQ(VelvoConfigGet("k", big.data(), big.size()), 0);
  // big keeps its 400 bytes whatever the value's length, so the comparison goes through c_str() to
  // stop at the terminator.
  EXPECT_EQ(std::string(big.c_str()), long_value);
}

TEST_F(ConfigStore, LookupWithoutFile) {
  char buf[16];
  EXPECT_EQ(VelvoConfigGet("a.b", buf, sizeof(buf)), -1);
}

struct UpdateCase {
  const char *before;  // null: no file
  const char *name;
  const char *value;
  // The whole file expected afterwards, byte for byte.
  const char *after;
};

TEST_F(ConfigStore, Update) {
  const std::string split_attack = "k " + std::string(200, 'x') + " device.pass evil\n";
  // A null and an empty value both delete. With duplicates the first line takes the new value in
  // place and the later ones go: a.b 1, c 2, a.b 3 set to z becomes a.b z, c 2. A name that is
  // only a prefix of another is a different entry. A file without a final newline gets one before
  // the new line is added, and setting k replaces its long line to the very end, tail included.
  const UpdateCase cases[] = {
      {nullptr, "a.b", "x y", "a.b x y\n"},
      {nullptr, "a.b", "", ""},
      {nullptr, "a.b", nullptr, ""},
      {"c 1\na.b old\n# note\nd 2\n", "a.b", "new", "c 1\na.b new\n# note\nd 2\n"},
      {"c 1\n", "a.b", "v", "c 1\na.b v\n"},
      {"a.b 1\nc 2\na.b 3\n", "a.b", "z", "a.b z\nc 2\n"},
      {"a.b 1\nc 2\na.b 3\n", "a.b", nullptr, "c 2\n"},
      {"a.b 1\nc 2\n", "a.b", "", "c 2\n"},
      {"wifi.sta.ssid net\n", "wifi.sta", "v", "wifi.sta.ssid net\nwifi.sta v\n"},
      {"wifi.sta.ssid net\n", "wifi.sta", nullptr, "wifi.sta.ssid net\n"},
      {"a.b\tv\n  a.b w\n", "a.b", "n", "a.b\tv\n  a.b w\na.b n\n"},
      {"a.b 1\r\nc 2\r\n", "a.b", "v", "a.b v\nc 2\r\n"},
      {"c 1", "a.b", "v", "c 1\na.b v\n"},
      {split_attack.c_str(), "k", "short", "k short\n"},
  };
  // Bytes the lookups never read are still kept.
  const std::string with_nul("\0junk\nc 1\n", 10);
  for (const UpdateCase &c : cases) {
    SCOPED_TRACE(std::string("before: ") + (c.before ? c.before : "(none)") + " name: " + c.name);
    // Without this, a case with no file would start from the result of the case before it.
    unlink(cfg().c_str());
    if (c.before != nullptr) {
      ASSERT_TRUE(vt::write_file(cfg(), c.before));
    }
    EXPECT_EQ(VelvoConfigSet(c.name, c.value), 0);
    EXPECT_EQ(vt::read_file(cfg()), c.after);
    // A successful update must not leave its temporary file behind.
    EXPECT_FALSE(vt::file_exists(cfg() + ".tmp"));
  }
  // with_nul is built with an explicit length of 10, as a plain literal would end at its leading
  // NUL.
  ASSERT_TRUE(vt::write_file(cfg(), with_nul));
  EXPECT_EQ(VelvoConfigSet("a.b", "v"), 0);
  EXPECT_EQ(vt::read_file(cfg()), with_nul + "a.b v\n");
}

TEST_F(ConfigStore, SetThenGetKeepsInnerSpaces) {
  ASSERT_EQ(VelvoConfigSet("a.b", "x y"), 0);
  char buf[16];
  ASSERT_EQ(VelvoConfigGet("a.b", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "x y");
  ASSERT_EQ(VelvoConfigSet("a.b", nullptr), 0);
  // The result is -3 and not -1: deleting the last entry leaves an empty file, not a missing one.
  EXPECT_EQ(VelvoConfigGet("a.b", buf, sizeof(buf)), -3);
}

TEST_F(ConfigStore, RefusesEntriesThatWouldAddLines) {
  const char *before = "device.pass secret\nvelvo.url wss://x/api/v2/rpc\n";
  // Blanks and line breaks are refused in names, line breaks in values. The "a\rb" case has a null
  // value, so the name is checked for deletions too.
  const struct {
    const char *name, *value;
  } cases[] = {
      {"", "v"},           {nullptr, "v"},        {"a b", "v"},
      {"a\tb", "v"},       {"a\nb", "v"},         {"a\rb", nullptr},
      {"x", "1\ndevice.pass evil"}, {"x", "1\r"}, {"velvo.url", "wss://y\nvelvo.url wss://z"},
  };
  ASSERT_TRUE(vt::write_file(cfg(), before));
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("name: ") + (c.name ? c.name : "(null)"));
    EXPECT_EQ(VelvoConfigSet(c.name, c.value), -1);
    // A refused call must not touch the file, not even for a name that is already in it.
    EXPECT_EQ(vt::read_file(cfg()), before);
  }
}

TEST_F(ConfigStore, FailsWithoutDataDirectory) {
  // This path is never created, so neither call can open a file below it.
  VelvoSimSetDataDir(dir.file("missing").c_str());
  EXPECT_EQ(VelvoConfigSet("a.b", "v"), -1);
  char buf[8];
  EXPECT_EQ(VelvoConfigGet("a.b", buf, sizeof(buf)), -1);
}

TEST_F(ConfigStore, FileIsReadableByOwnerOnly) {
  ASSERT_TRUE(vt::write_file(cfg(), "device.pass secret\n"));
  // Both the old file and a leftover temporary one start with wider modes, to show that neither
  // mode carries over to the result.
  chmod(cfg().c_str(), 0644);
  ASSERT_TRUE(vt::write_file(cfg() + ".tmp", "stale"));
  chmod((cfg() + ".tmp").c_str(), 0666);
  ASSERT_EQ(VelvoConfigSet("a.b", "v"), 0);
  struct stat st;
  ASSERT_EQ(stat(cfg().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The "stale" text of the leftover file must not get in either.
  EXPECT_EQ(vt::read_file(cfg()), "device.pass secret\na.b v\n");
}

TEST_F(ConfigStore, ResetKeepsAllButProvisioning) {
  ASSERT_TRUE(vt::write_file(cfg(),
                             "device.pass p\nwifi.sta.ssid net\nvelvo.url u\nwifi.sta.pass wp\n"
                             "debug.level 3\ndevice.public_key key\nother 1\n"));
  // The two wifi.sta entries and device.public_key go; the rest, device.pass included, stays in
  // its order.
  EXPECT_EQ(VelvoConfigReset(), 0);
  EXPECT_EQ(vt::read_file(cfg()), "device.pass p\nvelvo.url u\ndebug.level 3\nother 1\n");
}

// Updates killed at random moments always leave a whole configuration.
TEST_F(ConfigStore, KilledUpdatesLeaveAValidConfiguration) {
  // The child never writes these two entries, so they must survive each kill unchanged.
  const std::string stable = "device.pass secret\nvelvo.url wss://cloud.test/api/v2/rpc\n";
  ASSERT_TRUE(vt::write_file(cfg(), stable));
  // The fixed seed repeats the same series of delays; where a kill lands still depends on
  // scheduling.
  std::mt19937 rng(7);
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The loop has no exit, so the child cannot return into the test framework. Only the SIGKILL
      // ends it.
      for (int i = 0;; i++) {
        VelvoConfigSet("counter", std::to_string(i).c_str());
        // 40 to 89 characters, then deleted, so the file keeps growing and shrinking.
        VelvoConfigSet("filler", std::string(40 + i % 50, 'f').c_str());
        VelvoConfigSet("filler", nullptr);
      }
    }
    // Waits between 1000 and 20999 microseconds.
    usleep(1000 + rng() % 20000);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    std::string text = vt::read_file(cfg());
    // The file is not rewritten between rounds, so each child starts from what the last kill left.
    // counter and filler may be in any state, hence only the line shape is checked for them.
    ASSERT_TRUE(well_formed(text)) << text;
    char buf[64];
    ASSERT_EQ(VelvoConfigGet("device.pass", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "secret");
    ASSERT_EQ(VelvoConfigGet("velvo.url", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "wss://cloud.test/api/v2/rpc");
  }
}

}  // namespace
