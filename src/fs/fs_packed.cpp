// The packed file system: read-only files compiled into the program,
// reached through cx_unpack and cx_unlist over a sorted list of paths.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cx.h"

// Without a generated table nothing is packed. A table made by the packing
// tool defines both functions, and its strong definitions win at link time.
extern "C" __attribute__((weak)) const char *cx_unpack(const char *, size_t *, time_t *) {
  return nullptr;
}
extern "C" __attribute__((weak)) const char *cx_unlist(size_t) { return nullptr; }

namespace {

struct packed_file {
  const char *data;  // not owned
  size_t size;
  size_t pos;  // read position
};

// True when path lies below the directory named by the first n bytes of
// prefix ("" is the root of everything).
bool is_dir_prefix(const char *prefix, size_t n, const char *path) {
  return n < strlen(path) && memcmp(prefix, path, n) == 0 &&
         (n == 0 || path[n] == '/' || prefix[n - 1] == '/');
}

int packed_stat(const char *path, size_t *size, time_t *mtime) {
  if (cx_unpack(path, size, mtime) != nullptr) return CX_FS_READ;
  size_t n = strlen(path);
  for (size_t i = 0; const char *p = cx_unlist(i); i++) {
    if (is_dir_prefix(path, n, p)) {
      // Directories have no size or time of their own.
      if (size != nullptr) *size = 0;
      if (mtime != nullptr) *mtime = 0;
      return CX_FS_DIR;
    }
  }
  return 0;
}

// Reports each direct child once: paths are sorted, so the entries below
// one subdirectory follow each other.
void packed_list(const char *dir, void (*fn)(const char *, void *), void *userdata) {
  char name[256], prev[256] = "";
  size_t n = strlen(dir);
  for (size_t i = 0; const char *p = cx_unlist(i); i++) {
    if (!is_dir_prefix(dir, n, p)) continue;
    const char *begin = p + n;
    if (*begin == '/') begin++;  // a directory given without its trailing '/'
    const char *end = strchr(begin, '/');
    int len = (int) (end == nullptr ? strlen(begin) : (size_t) (end - begin));
    snprintf(name, sizeof(name), "%.*s", len, begin);
    if (name[0] == '\0' || strcmp(name, prev) == 0) continue;
    fn(name, userdata);
    memcpy(prev, name, sizeof(prev));
  }
}

void *packed_open(const char *path, int flags) {
  size_t size = 0;
  const char *data = cx_unpack(path, &size, nullptr);
  if (data == nullptr || (flags & CX_FS_WRITE)) return nullptr;
  packed_file *fp = static_cast<packed_file *>(calloc(1, sizeof(*fp)));
  if (fp == nullptr) return nullptr;
  fp->data = data;
  fp->size = size;
  return fp;
}

void packed_close(void *fd) { free(fd); }

size_t packed_read(void *fd, void *buf, size_t len) {
  packed_file *fp = static_cast<packed_file *>(fd);
  if (len > fp->size - fp->pos) len = fp->size - fp->pos;
  if (len > 0) memcpy(buf, fp->data + fp->pos, len);
  fp->pos += len;
  return len;
}

size_t packed_write(void *, const void *, size_t) { return 0; }

size_t packed_seek(void *fd, size_t offset) {
  packed_file *fp = static_cast<packed_file *>(fd);
  fp->pos = offset < fp->size ? offset : fp->size;
  return fp->pos;
}

bool packed_rename(const char *, const char *) { return false; }
bool packed_remove(const char *) { return false; }
bool packed_mkdir(const char *) { return false; }

}  // namespace

// Read-only and without links: none of the optional steps.
extern "C" const cx_fs cx_fs_packed = {
    packed_stat, packed_list,   packed_open,  packed_close, packed_read, packed_write,
    packed_seek, packed_rename, packed_remove, packed_mkdir, nullptr,    nullptr,
    nullptr,     nullptr,       nullptr,      nullptr,      nullptr,     false};
