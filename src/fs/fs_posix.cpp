// The POSIX file system: stdio handles, stat, opendir, rename, remove and
// mkdir, with the optional steps (fsync, permission bits, truncation, the
// link check, the descriptor for sendfile) as table entries, so that a
// table built from these entries keeps them.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <string.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif
#include <unistd.h>

#include <atomic>

#include "fs/fs_internal.h"

namespace {

// Grows after every change made through this back-end (fs_write_generation).
std::atomic<uint64_t> s_writes{0};

void wrote() { s_writes.fetch_add(1, std::memory_order_release); }

// While a request's path checks run (fs_memo), the last path's status is
// kept: its checks, the open and the size of the reply then cost one
// lstat and one fstat instead of a stat each. `plain` says the lstat found
// no link, so the status is the path's whole answer for the link check too.
struct memo {
  bool on, have, plain;
  char path[PATH_MAX];
  struct stat st;
};
thread_local memo s_memo;

bool memo_has(const char *path) { return s_memo.on && s_memo.have && strcmp(s_memo.path, path) == 0; }

void memo_put(const char *path, const struct stat &st, bool plain) {
  size_t n = strlen(path);
  s_memo.have = s_memo.on && n < sizeof(s_memo.path);
  if (!s_memo.have) return;
  memcpy(s_memo.path, path, n + 1);
  s_memo.st = st;
  s_memo.plain = plain;
}

// stat(); a path that is no link is asked once by lstat and kept.
bool stat_path(const char *path, struct stat *st) {
  if (memo_has(path)) {
    *st = s_memo.st;
    return true;
  }
  if (!s_memo.on) return stat(path, st) == 0;
  if (lstat(path, st) != 0) return false;
  bool plain = !S_ISLNK(st->st_mode);
  if (!plain && stat(path, st) != 0) return false;
  memo_put(path, *st, plain);
  return true;
}

int p_stat(const char *path, size_t *size, time_t *mtime) {
  struct stat st;
  if (!stat_path(path, &st)) return 0;
  if (size != nullptr) *size = (size_t) st.st_size;
  if (mtime != nullptr) *mtime = st.st_mtime;
  return S_ISDIR(st.st_mode) ? CX_FS_READ | CX_FS_WRITE | CX_FS_DIR : CX_FS_READ | CX_FS_WRITE;
}

void p_list(const char *dir, void (*fn)(const char *, void *), void *userdata) {
  DIR *d = opendir(dir);
  if (d == nullptr) return;
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    fn(e->d_name, userdata);
  }
  closedir(d);
}

bool is_regular_or_dir(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

// Anything but plain reading appends, creating the file when missing.
// Reading opens regular files and directories only: opening or reading a
// FIFO or a device can block the caller (a server's whole loop), so the
// path is checked first and the open itself cannot block.
void *p_open(const char *path, int flags) {
  if (flags != CX_FS_READ) {
    FILE *f = fopen(path, "a+b");
    wrote();
    return f;
  }
  struct stat st;
  if (!stat_path(path, &st)) return nullptr;
  if (!is_regular_or_dir(st.st_mode)) {
    errno = ENXIO;
    return nullptr;
  }
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // Replaced by something else since the check: refused as well. Reads of
  // regular files and directories ignore O_NONBLOCK, so it may stay.
  if (fstat(fd, &st) != 0 || !is_regular_or_dir(st.st_mode)) {
    close(fd);
    errno = ENXIO;
    return nullptr;
  }
  // What is sent is the opened file: its status answers later questions.
  if (memo_has(path)) s_memo.st = st;
  FILE *f = fdopen(fd, "rb");
  if (f == nullptr) {
    close(fd);
    return nullptr;
  }
  // Reads go straight into the caller's buffer (a send buffer, as a rule):
  // no stdio copy, and no status call to size a stdio buffer.
  setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

// A handle open for writing writes what it buffered as it closes.
void p_close(void *fd) {
  FILE *f = static_cast<FILE *>(fd);
  bool writer = __fwritable(f) != 0;
  fclose(f);
  if (writer) wrote();
}

size_t p_read(void *fd, void *buf, size_t len) {
  return len == 0 ? 0 : fread(buf, 1, len, static_cast<FILE *>(fd));
}

size_t p_write(void *fd, const void *buf, size_t len) {
  size_t n = len == 0 ? 0 : fwrite(buf, 1, len, static_cast<FILE *>(fd));
  wrote();
  return n;
}

// A failed seek leaves the position where it was; the result tells.
size_t p_seek(void *fd, size_t offset) {
  FILE *f = static_cast<FILE *>(fd);
  fseeko(f, (off_t) offset, SEEK_SET);
  off_t pos = ftello(f);
  return pos < 0 ? 0 : (size_t) pos;
}

bool p_rename(const char *from, const char *to) {
  bool ok = rename(from, to) == 0;
  wrote();
  return ok;
}

bool p_remove(const char *path) {
  bool ok = remove(path) == 0;
  wrote();
  return ok;
}

bool p_mkdir(const char *path) {
  bool ok = mkdir(path, 0775) == 0;
  wrote();
  return ok;
}

bool p_flush(void *fd) {
  FILE *f = static_cast<FILE *>(fd);
  bool ok = fflush(f) == 0 && fsync(fileno(f)) == 0;
  wrote();
  return ok;
}

bool p_keep_mode(void *fd, const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return true;
  return fchmod(fileno(static_cast<FILE *>(fd)), st.st_mode & 07777) == 0;
}

bool p_owner_only(void *fd) { return fchmod(fileno(static_cast<FILE *>(fd)), 0600) == 0; }

void p_sync_dir(const char *dir) {
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

bool p_truncate(void *fd, size_t size) {
  FILE *f = static_cast<FILE *>(fd);
  // Bytes a failed flush left in the buffer would be written again when
  // the stream closes, after the cut.
  __fpurge(f);
  bool ok = ftruncate(fileno(f), (off_t) size) == 0;
  wrote();
  return ok;
}

// Length of dir without trailing slashes ("/" stays "/").
size_t dir_length(const char *dir) {
  size_t n = strlen(dir);
  while (n > 1 && dir[n - 1] == '/') n--;
  return n;
}

// Whether the canonical path p lies in the canonical directory dir.
bool under(const char *p, const char *dir) {
  size_t n = dir_length(dir);
  if (n == 1 && dir[0] == '/') return true;
  return strncmp(p, dir, n) == 0 && (p[n] == '\0' || p[n] == '/');
}

// Whether some part of path after its first n bytes is a link (or missing).
bool link_below(const char *path, size_t n) {
  char buf[PATH_MAX];
  size_t len = strlen(path);
  if (len >= sizeof(buf)) return true;
  memcpy(buf, path, len + 1);
  for (size_t i = n + 1; i <= len; i++) {
    if (buf[i] != '/' && buf[i] != '\0') continue;
    if (buf[i - 1] == '/') continue;  // "//": no new part
    char keep = buf[i];
    buf[i] = '\0';
    struct stat st;
    if (keep == '\0' && memo_has(buf) && s_memo.plain) continue;  // asked by lstat already
    if (lstat(buf, &st) != 0 || S_ISLNK(st.st_mode)) return true;
    buf[i] = keep;
  }
  return false;
}

bool p_within(const char *root, const char *path) {
  // The path is the root and a rest without ".." parts: it can only lead
  // out through a link below the root, whatever the root's own parents are.
  size_t n = dir_length(root);
  if (strncmp(path, root, n) == 0 && (path[n] == '/' || path[n] == '\0') &&
      !link_below(path, n)) {
    return true;
  }
  char r[PATH_MAX], p[PATH_MAX];
  return realpath(path, p) != nullptr && realpath(root, r) != nullptr && under(p, r);
}

int p_os_fd(void *fd, size_t *pos) {
  if (fd == nullptr) return -1;
  FILE *f = static_cast<FILE *>(fd);
  off_t at = ftello(f);
  if (at < 0) return -1;
  *pos = (size_t) at;
  return fileno(f);
}

}  // namespace

extern "C" const cx_fs cx_fs_posix = {
    p_stat,      p_list,       p_open,     p_close,    p_read,   p_write,
    p_seek,      p_rename,     p_remove,   p_mkdir,    p_flush,  p_keep_mode,
    p_owner_only, p_sync_dir,  p_truncate, p_within,   p_os_fd,  true};

bool fs_write_generation(const cx_fs *fs, uint64_t *gen) {
  if (fs != &cx_fs_posix) return false;
  *gen = s_writes.load(std::memory_order_acquire);
  return true;
}

void fs_memo(bool on) {
  s_memo.on = on;
  s_memo.have = false;
}

long fs_send_file(int sock, int ofd, size_t *off, size_t len) {
#ifdef __linux__
  off_t at = (off_t) *off;
  ssize_t n = sendfile(sock, ofd, &at, len);
  *off = (size_t) at;
  return (long) n;
#else
  (void) sock, (void) ofd, (void) off, (void) len;
  errno = ENOSYS;
  return -1;
#endif
}
