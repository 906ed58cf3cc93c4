// Helpers for the fuzz targets that drive a protocol handler: logging
// into nothing (the log lines are still formatted), and a connection
// record without a socket that is fed reads the way the poll loop feeds
// them.
#pragma once

#include <string.h>

#include <string_view>

#include "cx.h"
#include "fuzz_input.h"

namespace vf {

// Log statements up to debug level run and format their text; nothing is
// printed.
inline void quiet_logs() {
  cx_log_set_fn(discard_log);
  cx_log_set("3");
}

// The manager every protocol target uses: initialised once, logging into
// nothing. Its connections are never polled.
inline cx_mgr *fuzz_mgr() {
  static cx_mgr mgr;
  static bool ready = false;
  if (!ready) {
    quiet_logs();
    cx_mgr_init(&mgr);
    ready = true;
  }
  return &mgr;
}

using listen_fn = cx_connection *(*) (cx_mgr *, const char *, cx_event_handler_t, void *);

// The protocol handler a listening constructor installs (and accepted
// connections inherit). The loopback listener exists only for that.
inline cx_event_handler_t protocol_handler(listen_fn listen, const char *url) {
  cx_connection *l = listen(fuzz_mgr(), url, nullptr, nullptr);
  VF_CHECK(l != nullptr && l->pfn != nullptr);
  return l->pfn;
}

// A connection record of mgr that no socket backs: not linked into the
// manager, so no poll ever touches it.
inline cx_connection *fake_conn(cx_mgr *mgr, cx_event_handler_t fn, void *fn_data,
                                cx_event_handler_t pfn) {
  cx_connection *c = cx_alloc_conn(mgr);
  VF_CHECK(c != nullptr);
  c->fn = fn;
  c->fn_data = fn_data;
  c->pfn = pfn;
  return c;
}

// Appends the bytes to the receive buffer and raises CX_EV_READ with them,
// as the socket layer does after a successful read. False once the
// connection is closing, reads no more (is_full) or the buffer could not
// grow.
inline bool feed(cx_connection *c, std::string_view bytes) {
  if (c->is_closing || c->is_full) return false;
  size_t at = c->recv.len;
  if (cx_iobuf_add(&c->recv, at, bytes.data(), bytes.size(), CX_IO_SIZE) != bytes.size()) return false;
  cx_str data = cx_str_n(reinterpret_cast<const char *>(c->recv.buf) + at, bytes.size());
  cx_call(c, CX_EV_READ, &data);
  return !c->is_closing;
}

// What the poll loop does after a write: the queued bytes leave and
// CX_EV_WRITE reports them.
inline void drain(cx_connection *c) {
  long n = (long) c->send.len;
  if (n == 0) return;
  cx_iobuf_del(&c->send, 0, c->send.len);
  cx_call(c, CX_EV_WRITE, &n);
}

// Every piece as one read, the send buffer drained after each, until the
// connection is closing (a draining one closes once drained).
inline void feed_all(cx_connection *c, Pieces *pieces) {
  std::string_view piece;
  while (pieces->next(&piece)) {
    if (!feed(c, piece)) break;
    drain(c);
    if (c->is_draining) break;
  }
}

// Destroys the record the way the poll loop does: marked closing first,
// then CX_EV_CLOSE.
inline void close_conn(cx_connection *c) {
  c->is_closing = 1;
  cx_close_conn(c);
}

// One poll cycle's CX_EV_POLL.
inline void poll_event(cx_connection *c) {
  uint64_t now = cx_millis();
  cx_call(c, CX_EV_POLL, &now);
}

// True when v lies inside the connection's receive buffer.
inline bool in_recv(const cx_connection *c, cx_str v) {
  return v.len == 0 || inside(v.ptr, v.len, reinterpret_cast<const char *>(c->recv.buf), c->recv.len);
}

}  // namespace vf
