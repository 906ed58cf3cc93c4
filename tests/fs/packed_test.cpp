// The packed file system over a table generated from tests/data/packfs
// (mounted as /web) and compiled into this test.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cx.h"
#include "testutil.h"

namespace {

// Compares the packed table with the files it was generated from, which are read from disk again
// at run time, so no content is repeated here. The table is first checked by itself through
// cx_unlist and cx_unpack, then through the cx_fs_packed operations, which must also answer for
// directories, and last through the general file helpers. A packed path is "/web" followed by the
// path below the source directory, and the tests convert between the two forms in both directions.
const std::string kTree = std::string(VELVO_TESTDATA_DIR) + "/packfs";

// The files on disk, by the path they are packed under.
std::map<std::string, std::string> disk_files() {
  std::map<std::string, std::string> files;
  // The path relative to the tree is joined to "/web/", so css/site.css below it becomes the key
  // "/web/css/site.css". Directories get no entry because the table is expected to hold files
  // only.
  for (const auto &e : std::filesystem::recursive_directory_iterator(kTree))
    if (e.is_regular_file())
      files["/web/" + e.path().lexically_relative(kTree).generic_string()] = e.path().string();
  return files;
}

// Returns a vector and not a set, so that a name reported twice stays visible to the caller.
std::vector<std::string> list(const char *dir) {
  std::vector<std::string> names;
  cx_fs_packed.ls(
      dir, [](const char *name, void *ud) { static_cast<std::vector<std::string> *>(ud)->push_back(name); },
      &names);
  return names;
}

TEST(PackedTable, HoldsEveryFileSortedWithContentAndTime) {
  auto files = disk_files();
  // Guards against a missing or nearly empty source tree, with which the comparisons below would
  // prove little.
  ASSERT_GE(files.size(), 8u);
  size_t count = 0;
  const char *prev = nullptr;
  // Indexes run from 0 without gaps, and the first null ends the table.
  for (const char *p; (p = cx_unlist(count)) != nullptr; count++) {
    if (prev != nullptr) {
      EXPECT_LT(strcmp(prev, p), 0) << prev << " before " << p;
    }
    EXPECT_EQ(files.count(p), 1u) << p;
    prev = p;
  }
  // The strict order above rules out duplicates and each path was found on disk, so equal counts
  // mean that both sides hold exactly the same paths.
  EXPECT_EQ(count, files.size());

  for (const auto &[packed, source] : files) {
    struct stat st;
    ASSERT_EQ(stat(source.c_str(), &st), 0);
    std::string want = vt::read_file(source);
    size_t size = 99;
    time_t mtime = 0;
    const char *data = cx_unpack(packed.c_str(), &size, &mtime);
    ASSERT_NE(data, nullptr) << packed;
    EXPECT_EQ(std::string(data, size), want) << packed;
    // As with cx_file_read, a NUL stands just after the content and is not part of size.
    EXPECT_EQ(data[size], '\0') << packed;
    EXPECT_EQ(mtime, st.st_mtime) << packed;
  }
  // Lookup needs the exact path of a file: directories, a missing leading slash, a shortened name
  // and a trailing slash all find nothing.
  for (const char *missing : {"/web", "/web/", "/web/css", "web/index.html", "/web/index.htm", "/web/index.html/"})
    EXPECT_EQ(cx_unpack(missing, nullptr, nullptr), nullptr) << missing;
}

TEST(PackedFs, StatTellsFilesDirectoriesAndNothing) {
  const struct {
    const char *path;
    int flags;
  } cases[] = {
      {"/web/index.html", CX_FS_READ}, {"/web/css/theme/dark.css", CX_FS_READ}, {"/web/empty.txt", CX_FS_READ},
      {"/web", CX_FS_DIR},             {"/web/", CX_FS_DIR},                    {"/web/css", CX_FS_DIR},
      {"/web/css/", CX_FS_DIR},        {"/web/css/theme", CX_FS_DIR},           {"/", CX_FS_DIR},
      {"/web/nope", 0},                {"/web/cs", 0},  // a prefix of names, not a directory
      {"/we", 0},                      {"/web/index.html/x", 0},                {"/web/css/theme/dark", 0},
  };
  for (const auto &c : cases) {
    // Starting values that no expected answer uses, so a result that was never filled in is
    // noticed.
    size_t size = 12345;
    time_t mtime = 12345;
    int flags = cx_fs_packed.st(c.path, &size, &mtime);
    EXPECT_EQ(flags, c.flags) << c.path;
    if (flags == CX_FS_READ) {
      // Skipping 4 characters drops "/web" and keeps the slash: "/web/index.html" becomes
      // "/index.html" below the tree.
      EXPECT_EQ(size, vt::read_file(kTree + (c.path + 4)).size()) << c.path;
      EXPECT_NE(mtime, 12345) << c.path;
    }
  }
}

TEST(PackedFs, ListsEachDirectChildOnce) {
  // "css" and "css.txt" stand side by side on purpose: a listing by bare prefix would confuse
  // them. "css" also has two files below it, site.css and theme/dark.css, yet must be named once.
  const std::set<std::string> top = {"css", "css.txt", "data", "empty.txt", "index.html", "js", "with space.txt"};
  const struct {
    const char *dir;
    std::set<std::string> children;
  } cases[] = {
      {"/web", top},
      {"/web/", top},
      {"/web/css", {"site.css", "theme"}},
      {"/web/css/", {"site.css", "theme"}},
      {"/web/css/theme", {"dark.css"}},
      {"/", {"web"}},
      {"/web/cs", {}},
      {"/web/index.html", {}},
      {"/nope", {}},
  };
  for (const auto &c : cases) {
    std::vector<std::string> names = list(c.dir);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.children) << c.dir;
    // The sets are already equal, so a larger count can come only from a repeated name.
    EXPECT_EQ(names.size(), c.children.size()) << c.dir << ": a child was reported twice";
  }
}

TEST(PackedFs, ReadsAndSeeksButRefusesWrites) {
  const std::string want = vt::read_file(kTree + "/data/all-bytes.bin");
  ASSERT_EQ(want.size(), 768u);
  EXPECT_EQ(cx_fs_open(&cx_fs_packed, "/web/data/all-bytes.bin", CX_FS_WRITE), nullptr);
  EXPECT_EQ(cx_fs_open(&cx_fs_packed, "/web/data/all-bytes.bin", CX_FS_READ | CX_FS_WRITE), nullptr);
  EXPECT_EQ(cx_fs_open(&cx_fs_packed, "/web/missing", CX_FS_READ), nullptr);
  EXPECT_EQ(cx_fs_open(&cx_fs_packed, "/web/css", CX_FS_READ), nullptr);

  cx_fd *fd = cx_fs_open(&cx_fs_packed, "/web/data/all-bytes.bin", CX_FS_READ);
  ASSERT_NE(fd, nullptr);
  EXPECT_EQ(fd->fs, &cx_fs_packed);
  std::string got;
  char buf[100];
  // A read of 0 ends the loop. With a buffer of 100 bytes the 768 bytes need at least eight reads,
  // so this also checks that the position advances.
  for (size_t n; (n = fd->fs->rd(fd->fd, buf, sizeof(buf))) > 0;) got.append(buf, n);
  EXPECT_EQ(got, want);
  EXPECT_EQ(fd->fs->sk(fd->fd, 700), 700u);
  // 768 - 700 = 68 bytes remain.
  EXPECT_EQ(fd->fs->rd(fd->fd, buf, sizeof(buf)), 68u);
  EXPECT_EQ(std::string(buf, 68), want.substr(700));
  // This differs from the POSIX back-end, which reports the position asked for even beyond the
  // end.
  EXPECT_EQ(fd->fs->sk(fd->fd, 5000), 768u);  // past the end: stays at the end
  EXPECT_EQ(fd->fs->rd(fd->fd, buf, sizeof(buf)), 0u);
  EXPECT_EQ(fd->fs->wr(fd->fd, "x", 1), 0u);
  cx_fs_close(fd);

  size_t size = 7;
  char *text = cx_file_read(&cx_fs_packed, "/web/index.html", &size);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text, size), vt::read_file(kTree + "/index.html"));
  // The helper returns a heap copy that the caller frees, unlike cx_unpack, whose pointer is not
  // freed here.
  free(text);
  text = cx_file_read(&cx_fs_packed, "/web/empty.txt", &size);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(text[0], '\0');
  free(text);

  EXPECT_FALSE(cx_file_write(&cx_fs_packed, "/web/index.html", "x", 1));
  EXPECT_FALSE(cx_fs_packed.mv("/web/index.html", "/web/other.html"));
  EXPECT_FALSE(cx_fs_packed.rm("/web/index.html"));
  EXPECT_FALSE(cx_fs_packed.mkd("/web/new"));
  // After all the refused changes the file is still there and still read-only.
  EXPECT_EQ(cx_fs_packed.st("/web/index.html", nullptr, nullptr), CX_FS_READ);
}

}  // namespace
