// Helpers shared by the networking library's source files (buffers,
// connections, sockets, addresses). Not part of the public interface.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "cx.h"

namespace cx_core {

// Writes zeros the compiler may not drop as dead stores; null is ignored.
inline void zeromem(void *p, size_t n) {
  if (p != nullptr) explicit_bzero(p, n);
}

// New connections go to the head of the manager's list.
inline void link_conn(cx_mgr *mgr, cx_connection *c) {
  c->next = mgr->conns;
  mgr->conns = c;
}

inline bool is_udp_url(const char *url) { return strncmp(url, "udp:", 4) == 0; }

// Same family, address and port: a datagram came from the expected peer.
inline bool same_addr(const cx_addr &a, const cx_addr &b) {
  if (a.port != b.port || a.is_ip6 != b.is_ip6) return false;
  return a.is_ip6 ? memcmp(a.ip6, b.ip6, sizeof(a.ip6)) == 0 : a.ip == b.ip;
}

inline uint32_t be32(const unsigned char *p) {
  return ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16) | ((uint32_t) p[2] << 8) | p[3];
}

// One integer as the C library's atoi reads it from s at *pos: white
// space, an optional sign, digits. False without a digit; *pos then stays.
// Digits past the tenth are consumed but not added: no overflow.
inline bool scan_int(cx_str s, size_t *pos, long *out) {
  size_t i = *pos;
  while (i < s.len && (s.ptr[i] == ' ' || (s.ptr[i] >= '\t' && s.ptr[i] <= '\r'))) i++;
  bool neg = false;
  if (i < s.len && (s.ptr[i] == '+' || s.ptr[i] == '-')) neg = s.ptr[i++] == '-';
  size_t start = i;
  long v = 0;
  for (; i < s.len && s.ptr[i] >= '0' && s.ptr[i] <= '9'; i++) {
    if (v < 1000000000L) v = v * 10 + (s.ptr[i] - '0');
  }
  if (i == start) return false;
  *out = neg ? -v : v;
  *pos = i;
  return true;
}

// The cycle of cx_mgr_poll this thread is in, a number no earlier cycle
// had; 0 outside cx_mgr_poll.
uint64_t cycle_id();

// State a part of the library keeps per manager behind cx_mgr.priv (the
// static-file server's shared reads); cx_mgr_free hands it to release.
struct mgr_part {
  void (*release)(cx_mgr *mgr);
};

// Whether a log statement at `level` in source `file` would print: for a
// statement run once per connection and cycle, asked once per cycle.
bool log_enabled(int level, const char *file);

// A URL cut around its password so that log lines never carry it:
// print with "%.*s%s%s", u.head, url, u.mask, u.tail.
struct safe_url {
  int head;          // characters of the URL before the password (or all)
  const char *mask;  // "***" in place of a password, else ""
  const char *tail;  // the rest behind the password, else ""
};

inline safe_url mask_url(const char *url) {
  cx_str pass = cx_url_pass(url);
  if (pass.len == 0 || pass.ptr == nullptr) return {(int) strlen(url), "", ""};
  return {(int) (pass.ptr - url), "***", pass.ptr + pass.len};
}

}  // namespace cx_core
