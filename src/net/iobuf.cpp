// Growable byte buffers. Capacity changes always move the bytes to a fresh
// zero-filled block and wipe the old one, so no stale copy of received or
// sent data stays behind in freed memory.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core_internal.h"
#include "cx.h"

using cx_core::zeromem;

extern "C" int cx_iobuf_resize(cx_iobuf *io, size_t new_size) {
  if (new_size == 0) {
    zeromem(io->buf, io->size);
    free(io->buf);
    io->buf = nullptr;
    io->size = io->len = 0;
    return 1;
  }
  if (new_size == io->size) return 1;
  unsigned char *p = static_cast<unsigned char *>(calloc(1, new_size));
  if (p == nullptr) {
    CX_ERROR(("%lld->%lld", (long long) io->size, (long long) new_size));
    return 0;
  }
  size_t keep = io->len < new_size ? io->len : new_size;
  if (keep > 0) memcpy(p, io->buf, keep);
  zeromem(io->buf, io->size);
  free(io->buf);
  io->buf = p;
  io->size = new_size;
  io->len = keep;
  return 1;
}

extern "C" int cx_iobuf_init(cx_iobuf *io, size_t size) {
  io->buf = nullptr;
  io->size = io->len = 0;
  return cx_iobuf_resize(io, size);
}

extern "C" size_t cx_iobuf_add(cx_iobuf *io, size_t ofs, const void *buf, size_t len,
                               size_t chunk_size) {
  // An offset past the end leaves a gap that must fit as well.
  size_t base = ofs > io->len ? ofs : io->len;
  if (len > SIZE_MAX - base - chunk_size) return 0;
  size_t need = base + len;
  if (need > io->size) {
    size_t cap = chunk_size == 0 ? need : (need + chunk_size) / chunk_size * chunk_size;
    cx_iobuf_resize(io, cap);
    if (io->size != cap) len = 0;
  }
  if (len == 0) return 0;
  if (ofs < io->len) memmove(io->buf + ofs + len, io->buf + ofs, io->len - ofs);
  if (buf != nullptr) memcpy(io->buf + ofs, buf, len);
  if (ofs > io->len) io->len = ofs;
  io->len += len;
  return len;
}

extern "C" size_t cx_iobuf_del(cx_iobuf *io, size_t ofs, size_t len) {
  if (ofs > io->len) ofs = io->len;
  if (len > io->len - ofs) len = io->len - ofs;
  if (len == 0) return 0;
  memmove(io->buf + ofs, io->buf + ofs + len, io->len - ofs - len);
  zeromem(io->buf + io->len - len, len);
  io->len -= len;
  return len;
}

extern "C" void cx_iobuf_free(cx_iobuf *io) { cx_iobuf_resize(io, 0); }
