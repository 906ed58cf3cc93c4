// Helpers shared by the event core's source files (buffers, connections,
// sockets). Not part of the public interface.
#pragma once

#include <stddef.h>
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
