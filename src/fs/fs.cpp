// Convenience operations built only on a file-system table: owned handles,
// whole-file read, safe whole-file write and formatted write.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "fs/fs_internal.h"

extern "C" cx_fd *cx_fs_open(const cx_fs *fs, const char *path, int flags) {
  cx_fd *fd = static_cast<cx_fd *>(calloc(1, sizeof(*fd)));
  if (fd == nullptr) return nullptr;
  fd->fd = fs->op(path, flags);
  fd->fs = fs;
  if (fd->fd == nullptr) {
    free(fd);
    return nullptr;
  }
  return fd;
}

extern "C" void cx_fs_close(cx_fd *fd) {
  if (fd == nullptr) return;
  fd->fs->cl(fd->fd);
  free(fd);
}

extern "C" char *cx_file_read(const cx_fs *fs, const char *path, size_t *sizep) {
  size_t size = 0;
  fs->st(path, &size, nullptr);
  void *fd = fs->op(path, CX_FS_READ);
  if (fd == nullptr) return nullptr;
  char *data = static_cast<char *>(calloc(1, size + 1));
  if (data != nullptr) {
    if (fs->rd(fd, data, size) == size) {
      data[size] = '\0';
      if (sizep != nullptr) *sizep = size;
    } else {
      free(data);
      data = nullptr;
    }
  }
  fs->cl(fd);
  return data;
}

extern "C" bool cx_file_write(const cx_fs *fs, const char *path, const void *buf, size_t len) {
  // Concurrent writers of one path must not share a temporary file, so the
  // number comes from the system's random source, not a process-local rand.
  uint32_t num = 0;
  cx_random(&num, sizeof(num));
  char tmp[4096];
  int n = snprintf(tmp, sizeof(tmp), "%s..%d", path, (int) (num & 0x7fffffff));
  if (n < 0 || (size_t) n >= sizeof(tmp)) return false;  // a cut name is another file

  void *fd = fs->op(tmp, CX_FS_WRITE);
  if (fd == nullptr) return false;
  // The new content replaces the old under the old one's mode (a file of
  // secrets stays 0600); a new file gets the one the umask gives.
  bool ok = fs_keep_mode(fs, fd, path) && fs->wr(fd, buf, len) == len && fs_flush(fs, fd);
  int err = errno;  // callers report why the write failed, not the clean-up
  fs->cl(fd);
  if (!ok) {
    fs->rm(tmp);
    errno = err;
    return false;
  }
  // Renaming over the target replaces it in one step, so a crash leaves the
  // old or the new content.
  if (fs->mv(tmp, path)) return true;
  if (fs_rename_replaces(fs)) {
    fs->rm(tmp);  // the target is as it was
    return false;
  }
  // A back-end whose rename refuses an existing target: remove it first.
  // Should the rename still fail, the data stays under the temporary name.
  fs->rm(path);
  return fs->mv(tmp, path);
}

extern "C" bool cx_file_printf(const cx_fs *fs, const char *path, const char *fmt, ...) {
  char stackbuf[256], *buf = stackbuf;
  va_list ap;
  va_start(ap, fmt);
  size_t len = cx_vasprintf(&buf, sizeof(stackbuf), fmt, ap);
  va_end(ap);
  if (buf == nullptr) return false;
  bool ok = cx_file_write(fs, path, buf, len);
  if (buf != stackbuf) free(buf);
  return ok;
}

bool fs_flush(const cx_fs *fs, void *fd) { return fs->fl == nullptr || fs->fl(fd); }

bool fs_keep_mode(const cx_fs *fs, void *fd, const char *path) {
  return fs->keep == nullptr || fs->keep(fd, path);
}

bool fs_owner_only(const cx_fs *fs, void *fd) { return fs->own == nullptr || fs->own(fd); }

void fs_sync_dir(const cx_fs *fs, const char *dir) {
  if (fs->syncd != nullptr) fs->syncd(dir);
}

bool fs_truncate(const cx_fs *fs, void *fd, size_t size) {
  return fs->trunc != nullptr && fs->trunc(fd, size);
}

bool fs_rename_replaces(const cx_fs *fs) { return fs->mv_replaces; }

bool fs_within(const cx_fs *fs, const char *root, const char *path) {
  return fs->within == nullptr || fs->within(root, path);
}

int fs_os_fd(const cx_fs *fs, void *fd, size_t *pos) {
  return fs->osfd == nullptr || fd == nullptr ? -1 : fs->osfd(fd, pos);
}
