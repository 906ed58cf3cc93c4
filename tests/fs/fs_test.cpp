// The file helpers over the POSIX back-end in temporary directories, the
// back-end's own operations, the packed back-end of a build that packs
// nothing, and whole-file writes under crashes and concurrent writers.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cx.h"
#include "testutil.h"

namespace {

// Runs the cx_file_ helpers and the back-end function tables against real files, and checks the
// outcome by other means: the vt helpers, stat and std::filesystem. Tests that touch the disk work
// in a temporary directory of their own, so they share no files. Several finish by listing that
// directory, because a write that goes through a temporary file must leave just the target behind.
// The last two tests fork children that write the same path, and judge the file by contents that
// reveal a partial or mixed write.
const cx_fs *const posix = &cx_fs_posix;

// The lambda captures nothing, so it converts to the plain function pointer ls takes, and the set
// travels through the user pointer. A set drops order and duplicates, so neither is checked.
std::set<std::string> list(const cx_fs *fs, const std::string &dir) {
  std::set<std::string> names;
  fs->ls(
      dir.c_str(), [](const char *name, void *ud) { static_cast<std::set<std::string> *>(ud)->insert(name); },
      &names);
  return names;
}

// Lists the directory without the code under test, so stray temporary files show up even if the
// back-end's own ls were to skip them.
std::set<std::string> dir_entries(const std::string &dir) {
  std::set<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(FileRead, WholeFilesEmptyAndMissing) {
  vt::TempDir tmp;
  // The length is given because the data holds a zero byte: 13 bytes, where strlen would stop at
  // 3.
  const std::string data("bin\0ary\xff data", 13);
  ASSERT_TRUE(vt::write_file(tmp.file("data"), data));
  ASSERT_TRUE(vt::write_file(tmp.file("empty"), ""));

  size_t size = 99;
  char *p = cx_file_read(posix, tmp.file("data").c_str(), &size);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, size), data);
  // One byte past the reported size is a terminator, also for an empty file, so text can be used
  // as a C string. The caller frees the buffer.
  EXPECT_EQ(p[size], '\0');
  free(p);

  p = cx_file_read(posix, tmp.file("empty").c_str(), &size);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(p[0], '\0');
  free(p);

  // 99 is a marker: a failed read must leave the caller's size alone.
  size = 99;
  EXPECT_EQ(cx_file_read(posix, tmp.file("missing").c_str(), &size), nullptr);
  EXPECT_EQ(size, 99u);
  EXPECT_EQ(cx_file_read(posix, tmp.path().c_str(), &size), nullptr);  // a directory
  p = cx_file_read(posix, tmp.file("data").c_str(), nullptr);
  EXPECT_NE(p, nullptr);
  free(p);
}

// The second content is shorter than the first, so any left-over tail would show. Writing zero
// bytes leaves an empty file rather than removing it.
TEST(FileWrite, ReplacesWholeContentAndLeavesNoTemporaryFile) {
  vt::TempDir tmp;
  const std::string path = tmp.file("cfg");
  ASSERT_TRUE(cx_file_write(posix, path.c_str(), "a long first content", 20));
  ASSERT_TRUE(cx_file_write(posix, path.c_str(), "short", 5));
  EXPECT_EQ(vt::read_file(path), "short");
  ASSERT_TRUE(cx_file_write(posix, path.c_str(), "", 0));
  EXPECT_TRUE(vt::file_exists(path));
  EXPECT_EQ(vt::read_file(path), "");
  EXPECT_EQ(dir_entries(tmp.path()), std::set<std::string>{"cfg"});
}

// A replaced file keeps its permission bits (a file of secrets stays
// 0600); a new file gets those the umask leaves.
TEST(FileWrite, ReplacedFileKeepsItsMode) {
  vt::TempDir tmp;
  const std::string path = tmp.file("secret");
  for (mode_t mode : {0600, 0640, 0755}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(vt::write_file(path, "old"));
    // chmod sets the bits exactly, whatever the umask, so the starting mode is known before the
    // replacement.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_TRUE(cx_file_write(posix, path.c_str(), "new", 3));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(vt::read_file(path), "new");
  }
  // With the usual creation mode 0666, a umask of 027 leaves 0640. The umask belongs to the whole
  // process, so it is put back before the first ASSERT, which could return early and leave it
  // changed for later tests.
  mode_t old_mask = umask(027);
  bool ok = cx_file_write(posix, tmp.file("fresh").c_str(), "x", 1);
  umask(old_mask);
  ASSERT_TRUE(ok);
  struct stat st;
  ASSERT_EQ(stat(tmp.file("fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Reading opens regular files and directories only: a FIFO is refused at
// once instead of blocking until a writer comes.
TEST(PosixFs, ReadOpensNoFifo) {
  vt::TempDir tmp;
  vt::FifoWithWriter fifo(tmp.file("pipe"));
  ASSERT_TRUE(fifo.ok());
  cx_fd *fd = cx_fs_open(posix, tmp.file("pipe").c_str(), CX_FS_READ);
  EXPECT_EQ(fd, nullptr);
  // Releases the handle should the open have succeeded; the expected null is accepted too.
  cx_fs_close(fd);
  EXPECT_EQ(cx_file_read(posix, tmp.file("pipe").c_str(), nullptr), nullptr);
  cx_fd *dir = cx_fs_open(posix, tmp.path().c_str(), CX_FS_READ);
  EXPECT_NE(dir, nullptr);
  cx_fs_close(dir);
}

TEST(FileWrite, FailsCleanly) {
  vt::TempDir tmp;
  // The missing parent directory is not created on the way.
  EXPECT_FALSE(cx_file_write(posix, tmp.file("nodir/x").c_str(), "data", 4));
  EXPECT_FALSE(vt::file_exists(tmp.file("nodir")));
  EXPECT_TRUE(dir_entries(tmp.path()).empty());

  // A path too long for the temporary name is refused, not cut short.
  std::string longpath = tmp.path() + "/" + std::string(4090, 'x');
  EXPECT_FALSE(cx_file_write(posix, longpath.c_str(), "data", 4));
  EXPECT_TRUE(dir_entries(tmp.path()).empty());

  // A target that cannot be replaced: the previous state stays and the
  // failure is reported.
  ASSERT_EQ(mkdir(tmp.file("busy").c_str(), 0755), 0);
  // A file cannot be renamed over a directory, so the write fails at its last step, after the data
  // has been written. The listing below shows that the temporary file is removed on that path as
  // well.
  ASSERT_TRUE(vt::write_file(tmp.file("busy/inner"), "keep"));
  EXPECT_FALSE(cx_file_write(posix, tmp.file("busy").c_str(), "data", 4));
  EXPECT_EQ(vt::read_file(tmp.file("busy/inner")), "keep");
  EXPECT_EQ(dir_entries(tmp.path()), std::set<std::string>{"busy"});
}

// A back-end whose rename refuses to replace an existing file.
bool rename_no_replace(const char *from, const char *to) {
  return !vt::file_exists(to) && cx_fs_posix.mv(from, to);
}

TEST(FileWrite, ReplacesThroughABackEndWhoseRenameCannot) {
  // A copy of the table, so the change stays in this test and rename_no_replace can still call the
  // real rename through cx_fs_posix.
  cx_fs fs = cx_fs_posix;
  fs.mv = rename_no_replace;
  fs.mv_replaces = false;  // the table says what its rename does
  vt::TempDir tmp;
  const std::string path = tmp.file("t");
  ASSERT_TRUE(cx_file_write(&fs, path.c_str(), "first", 5));
  // The first write finds no target and the plain rename works. This one finds "t" in place, so it
  // succeeds only if the helper acts on mv_replaces and clears the way first.
  ASSERT_TRUE(cx_file_write(&fs, path.c_str(), "second", 6));
  EXPECT_EQ(vt::read_file(path), "second");
  EXPECT_EQ(dir_entries(tmp.path()), std::set<std::string>{"t"});
}

TEST(FilePrintf, WritesShortAndLongText) {
  vt::TempDir tmp;
  const std::string path = tmp.file("out");
  ASSERT_TRUE(cx_file_printf(posix, path.c_str(), "%s=%d", "n", 42));
  EXPECT_EQ(vt::read_file(path), "n=42");
  std::string big(1000, 'z');
  ASSERT_TRUE(cx_file_printf(posix, path.c_str(), "[%s]%d", big.c_str(), 7));
  EXPECT_EQ(vt::read_file(path), "[" + big + "]7");
  // Lengths on both sides of 256, with and without the terminator: 255 characters need 256 bytes
  // and 256 need 257, where an off-by-one in buffer sizing would cut the last character.
  for (size_t len : {254, 255, 256, 257}) {
    std::string text(len, 'q');
    ASSERT_TRUE(cx_file_printf(posix, path.c_str(), "%s", text.c_str())) << len;
    EXPECT_EQ(vt::read_file(path), text) << len;
  }
  EXPECT_FALSE(cx_file_printf(posix, tmp.file("nodir/out").c_str(), "%s", big.c_str()));
}

TEST(PosixFs, StatListMoveRemoveMkdir) {
  vt::TempDir tmp;
  ASSERT_TRUE(vt::write_file(tmp.file("file"), "12345"));
  ASSERT_TRUE(posix->mkd(tmp.file("sub").c_str()));
  EXPECT_FALSE(posix->mkd(tmp.file("sub").c_str()));
  EXPECT_FALSE(posix->mkd(tmp.file("no/sub").c_str()));

  const struct {
    std::string path;
    int flags;
  } cases[] = {{tmp.file("file"), CX_FS_READ | CX_FS_WRITE},
               {tmp.file("sub"), CX_FS_READ | CX_FS_WRITE | CX_FS_DIR},
               {tmp.file("missing"), 0}};
  // Size and time may both be null when only the flags are wanted. Flags of 0 mean that the path
  // does not exist.
  for (const auto &c : cases) EXPECT_EQ(posix->st(c.path.c_str(), nullptr, nullptr), c.flags) << c.path;
  size_t size = 0;
  time_t mtime = 0;
  struct stat st;
  ASSERT_EQ(stat(tmp.file("file").c_str(), &st), 0);
  // 3 is the same read and write flag pair the table expects for this file.
  EXPECT_EQ(posix->st(tmp.file("file").c_str(), &size, &mtime), 3);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(mtime, st.st_mtime);

  EXPECT_EQ(list(posix, tmp.path()), (std::set<std::string>{"file", "sub"}));
  EXPECT_TRUE(list(posix, tmp.file("sub")).empty());
  // A missing directory lists as empty, so ls alone cannot tell the two apart.
  EXPECT_TRUE(list(posix, tmp.file("missing")).empty());

  EXPECT_TRUE(posix->mv(tmp.file("file").c_str(), tmp.file("sub/moved").c_str()));
  EXPECT_EQ(vt::read_file(tmp.file("sub/moved")), "12345");
  // The source was moved away above, so there is nothing left to move.
  EXPECT_FALSE(posix->mv(tmp.file("file").c_str(), tmp.file("again").c_str()));
  EXPECT_TRUE(posix->rm(tmp.file("sub/moved").c_str()));
  EXPECT_FALSE(posix->rm(tmp.file("sub/moved").c_str()));
  // rm also removes a directory, here one that has just become empty.
  EXPECT_TRUE(posix->rm(tmp.file("sub").c_str()));
  EXPECT_TRUE(dir_entries(tmp.path()).empty());
}

TEST(PosixFs, OpenReadSeekAndAppend) {
  vt::TempDir tmp;
  const std::string path = tmp.file("f");
  ASSERT_TRUE(vt::write_file(path, "0123456789"));
  EXPECT_EQ(cx_fs_open(posix, tmp.file("missing").c_str(), CX_FS_READ), nullptr);

  cx_fd *fd = cx_fs_open(posix, path.c_str(), CX_FS_READ);
  ASSERT_NE(fd, nullptr);
  // The handle carries its back-end, and the calls below go through fd->fs with the inner fd->fd.
  EXPECT_EQ(fd->fs, posix);
  char buf[16];
  // From offset 6 of 10 bytes, a read of 16 returns the 4 that are left.
  EXPECT_EQ(fd->fs->sk(fd->fd, 6), 6u);
  EXPECT_EQ(fd->fs->rd(fd->fd, buf, sizeof(buf)), 4u);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(fd->fs->sk(fd->fd, 2), 2u);
  EXPECT_EQ(fd->fs->rd(fd->fd, buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "234");
  // Seeking past the end is allowed and reports the offset asked for; the read there returns 0
  // bytes.
  EXPECT_EQ(fd->fs->sk(fd->fd, 50), 50u);
  EXPECT_EQ(fd->fs->rd(fd->fd, buf, sizeof(buf)), 0u);
  EXPECT_EQ(fd->fs->wr(fd->fd, "x", 1), 0u);  // opened for reading only
  cx_fs_close(fd);
  cx_fs_close(nullptr);

  // Writing handles append to what is there, and create missing files.
  fd = cx_fs_open(posix, path.c_str(), CX_FS_WRITE);
  ASSERT_NE(fd, nullptr);
  EXPECT_EQ(fd->fs->wr(fd->fd, "ab", 2), 2u);
  cx_fs_close(fd);
  EXPECT_EQ(vt::read_file(path), "0123456789ab");
  fd = cx_fs_open(posix, tmp.file("new").c_str(), CX_FS_READ | CX_FS_WRITE);
  ASSERT_NE(fd, nullptr);
  EXPECT_EQ(fd->fs->wr(fd->fd, "cd", 2), 2u);
  // The write left the position at the end, so without going back to 0 the read would return
  // nothing.
  EXPECT_EQ(fd->fs->sk(fd->fd, 0), 0u);
  EXPECT_EQ(fd->fs->rd(fd->fd, buf, sizeof(buf)), 2u);
  cx_fs_close(fd);
  EXPECT_EQ(vt::read_file(tmp.file("new")), "cd");
}

// This test program carries no packed files.
TEST(PackedFs, EmptyWithoutAGeneratedTable) {
  // Index 0 is already past the end of the list, and below even "/" is not known as a directory.
  EXPECT_EQ(cx_unlist(0), nullptr);
  for (const char *path : {"", "/", "/web", "/web/index.html", "index.html"}) {
    EXPECT_EQ(cx_unpack(path, nullptr, nullptr), nullptr) << path;
    EXPECT_EQ(cx_fs_packed.st(path, nullptr, nullptr), 0) << path;
    EXPECT_TRUE(list(&cx_fs_packed, path).empty()) << path;
    EXPECT_EQ(cx_fs_open(&cx_fs_packed, path, CX_FS_READ), nullptr) << path;
    EXPECT_EQ(cx_file_read(&cx_fs_packed, path, nullptr), nullptr) << path;
  }
}

// Two distinct contents of different sizes, each recognisable as whole.
std::string version(int v) { return std::string(v == 0 ? 70000 : 150000, v == 0 ? 'A' : 'B') + "|end"; }

// Compares whole strings: a cut-off file lacks the "|end" mark, and a mix of both versions equals
// neither.
bool is_whole_version(const std::string &s) { return s == version(0) || s == version(1); }

// A forked child that rewrites path until it is killed (or, should the
// test stop early, for at most 20 seconds); killed and reaped on scope exit.
class Rewriter {
 public:
  explicit Rewriter(const std::string &path) : pid_(fork()) {
    // The parent returns here, also when fork failed with -1. The child stays in the loop below
    // until a signal ends it, so it never runs the test body or any destructor.
    if (pid_ != 0) return;
    // The default action of SIGALRM ends the process, which bounds the life of a child nobody
    // kills.
    alarm(20);
    for (int i = 0;; i++) {
      std::string v = version(i & 1);
      cx_file_write(&cx_fs_posix, path.c_str(), v.data(), v.size());
    }
  }
  ~Rewriter() { kill_now(); }
  bool started() const { return pid_ > 0; }
  // SIGKILL; true when the child died of it.
  bool kill_now() {
    // Covers a failed fork and a second call, such as the destructor's after an explicit kill.
    // Passing -1 to kill would signal every process the user may signal.
    if (pid_ <= 0) return false;
    kill(pid_, SIGKILL);
    int status = 0;
    // waitpid comes first, as it fills in status. A child that had already ended by its alarm
    // gives false.
    bool ok = waitpid(pid_, &status, 0) == pid_ && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    // Once reaped, the number may be given to another process, so it is forgotten.
    pid_ = -1;
    return ok;
  }

 private:
  // Positive in the parent while the child is unreaped, 0 in the child, -1 when there is none.
  pid_t pid_;
};

TEST(FileWrite, SurvivesKillAtAnyMoment) {
  vt::TempDir tmp;
  const std::string path = tmp.file("target");
  // The target must exist before the first child starts, or an early check would find no file.
  ASSERT_TRUE(cx_file_write(posix, path.c_str(), version(0).data(), version(0).size()));
  // The fixed seed repeats the number of checks per round; the moment of the kill still depends on
  // scheduling.
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; round++) {
    Rewriter child(path);
    ASSERT_TRUE(child.started());
    // While the child rewrites, the target is always there and whole.
    int checks = std::uniform_int_distribution<int>(1, 40)(rng);
    for (int i = 0; i < checks; i++) {
      ASSERT_TRUE(is_whole_version(vt::read_file(path))) << "round " << round << " check " << i;
    }
    ASSERT_TRUE(child.kill_now());
    // The kill may land in the middle of a write. Only the target is checked, not the directory,
    // since a killed process cannot remove its temporary file.
    ASSERT_TRUE(is_whole_version(vt::read_file(path))) << "after kill in round " << round;
  }
}

TEST(FileWrite, ConcurrentWritersDoNotShareTemporaryFiles) {
  vt::TempDir tmp;
  const std::string path = tmp.file("shared");
  const int kWriters = 4, kWrites = 25;
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; w++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Letter and length both identify the writer: w = 2 writes 22000 times 'c'.
      std::string mine(20000 + w * 1000, (char) ('a' + w));
      bool ok = true;
      // The write stands before && ok, so a failure does not skip the remaining writes.
      for (int i = 0; i < kWrites; i++) ok = cx_file_write(&cx_fs_posix, path.c_str(), mine.data(), mine.size()) && ok;
      // _exit skips destructors and the test framework's exit work, so the child does not remove
      // the directory its siblings still use.
      _exit(ok ? 0 : 1);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string got = vt::read_file(path);
  ASSERT_FALSE(got.empty());
  // Whichever writer finished last wins. The first letter names it, and the whole content must
  // then be that writer's, in letter and length.
  int w = got[0] - 'a';
  ASSERT_GE(w, 0);
  ASSERT_LT(w, kWriters);
  EXPECT_EQ(got, std::string(20000 + w * 1000, (char) ('a' + w)));
  EXPECT_EQ(dir_entries(tmp.path()), std::set<std::string>{"shared"});
}

}  // namespace
