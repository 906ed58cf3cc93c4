// The POSIX file system: stdio handles, stat, opendir, rename, remove and
// mkdir.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/fs_internal.h"

namespace {

int p_stat(const char *path, size_t *size, time_t *mtime) {
  struct stat st;
  if (stat(path, &st) != 0) return 0;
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

// Anything but plain reading appends, creating the file when missing.
void *p_open(const char *path, int flags) { return fopen(path, flags == CX_FS_READ ? "rb" : "a+b"); }

void p_close(void *fd) { fclose(static_cast<FILE *>(fd)); }

size_t p_read(void *fd, void *buf, size_t len) {
  return len == 0 ? 0 : fread(buf, 1, len, static_cast<FILE *>(fd));
}

size_t p_write(void *fd, const void *buf, size_t len) {
  return len == 0 ? 0 : fwrite(buf, 1, len, static_cast<FILE *>(fd));
}

// A failed seek leaves the position where it was; the result tells.
size_t p_seek(void *fd, size_t offset) {
  FILE *f = static_cast<FILE *>(fd);
  fseeko(f, (off_t) offset, SEEK_SET);
  off_t pos = ftello(f);
  return pos < 0 ? 0 : (size_t) pos;
}

bool p_rename(const char *from, const char *to) { return rename(from, to) == 0; }
bool p_remove(const char *path) { return remove(path) == 0; }
bool p_mkdir(const char *path) { return mkdir(path, 0775) == 0; }

}  // namespace

extern "C" const cx_fs cx_fs_posix = {p_stat,  p_list, p_open,   p_close,  p_read,
                                      p_write, p_seek, p_rename, p_remove, p_mkdir};

bool fs_flush(const cx_fs *fs, void *fd) {
  if (fs != &cx_fs_posix) return true;
  FILE *f = static_cast<FILE *>(fd);
  return fflush(f) == 0 && fsync(fileno(f)) == 0;
}

bool fs_rename_replaces(const cx_fs *fs) { return fs == &cx_fs_posix; }
