// Event manager and connection records: creation, event delivery, error
// reports and destruction. Only the poll loop destroys connections; every
// other path marks them with is_closing.
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core_internal.h"
#include "cx.h"
#include "ready.h"

using cx_core::is_udp_url;
using cx_core::link_conn;
using cx_core::mask_url;
using cx_core::safe_url;
using cx_core::zeromem;

// Fields not set below stay zero, so the manager starts with empty connection and timer lists.
// Calling this on a manager in use would lose both lists without closing or freeing their entries.
extern "C" void cx_mgr_init(cx_mgr *mgr) {
  memset(mgr, 0, sizeof(*mgr));
  // Writing to a socket whose peer is gone must fail, not end the process.
  signal(SIGPIPE, SIG_IGN);
  mgr->dnstimeout = 3000;
  mgr->dns4.url = "udp://8.8.8.8:53";
  mgr->dns6.url = "udp://[2001:4860:4860::8888]:53";
  mgr->listen_backlog = 3;
  mgr->accepts_per_cycle = 1;
  mgr->file_step = CX_IO_SIZE;
  const char *poller = getenv("CX_POLLER");
  if (poller != nullptr && strcmp(poller, "epoll") == 0) mgr->poller = CX_POLLER_EPOLL;
}

// Must follow cx_mgr_init, whose memset would erase these values. The poller set here also
// overrides the choice made through CX_POLLER.
extern "C" void cx_mgr_server_settings(cx_mgr *mgr) {
  mgr->poller = CX_POLLER_EPOLL;
  mgr->listen_backlog = 4096;
  mgr->accepts_per_cycle = 128;
  mgr->file_step = 64 * 1024;
  mgr->use_sendfile = true;
  mgr->send_in_turn = true;
  mgr->walk_active = true;
  mgr->share_file_reads = true;
}

extern "C" void cx_mgr_free(cx_mgr *mgr) {
  cx_timer *next;
  for (cx_timer *t = mgr->timers; t != nullptr; t = next) {
    next = t->next;
    free(t);
  }
  // The final poll below must not reach the timers just freed.
  mgr->timers = nullptr;
  for (cx_connection *c = mgr->conns; c != nullptr; c = c->next) c->is_closing = 1;
  mgr->walk_active = false;  // this cycle visits every connection
  cx_mgr_poll(mgr, 0);
  cx_core::epoll_release(mgr);
  // Runs after the poll, so close handlers still find this state; priv is cleared only once
  // release has used it.
  if (mgr->priv != nullptr) static_cast<cx_core::mgr_part *>(mgr->priv)->release(mgr);
  mgr->priv = nullptr;
  CX_DEBUG(("All connections closed"));
}

// The extra bytes share one allocation with the record, so a single free releases both. The new
// record is not yet in the manager's list; linking it is up to the caller.
extern "C" cx_connection *cx_alloc_conn(cx_mgr *mgr) {
  cx_connection *c = static_cast<cx_connection *>(calloc(1, sizeof(*c) + mgr->extraconnsize));
  if (c == nullptr) return nullptr;
  c->mgr = mgr;
  c->id = ++mgr->nextid;
  c->fd = CX_INVALID_FD;  // no socket yet: never mistaken for descriptor 0
  return c;
}

// The user's handler runs before the protocol handler, and c must outlive both calls. Events that
// http_cb raises come back to it through pfn, where it ignores all but read and close.
extern "C" void cx_call(cx_connection *c, int ev, void *ev_data) {
  if (c->fn != nullptr) c->fn(c, ev, ev_data, c->fn_data);
  // Read again: the user's handler may have installed a protocol handler.
  if (c->pfn != nullptr) c->pfn(c, ev, ev_data, c->pfn_data);
}

// Texts of up to 255 characters stay in the stack buffer; longer ones go to the heap. Either way
// the handler may use the message only during the call.
extern "C" void cx_error(cx_connection *c, const char *fmt, ...) {
  char mem[256], *buf = mem;
  mem[0] = '\0';
  va_list ap;
  va_start(ap, fmt);
  cx_vasprintf(&buf, sizeof(mem), fmt, ap);
  va_end(ap);
  // Without memory for a long text the shortened stack copy is reported.
  char *msg = buf != nullptr ? buf : mem;
  CX_ERROR(("%lu %p %s", c->id, c->fd, msg));
  // Set before the event, so a handler can see or clear the flag; cx_error_after_send checks it
  // afterwards.
  c->is_closing = 1;
  cx_call(c, CX_EV_ERROR, msg);
  if (buf != mem) free(buf);
}

extern "C" cx_connection *cx_connect(cx_mgr *mgr, const char *url, cx_event_handler_t fn,
                                     void *fn_data) {
  if (url == nullptr || url[0] == '\0') {
    CX_ERROR(("null url"));
    return nullptr;
  }
  cx_connection *c = cx_alloc_conn(mgr);
  if (c == nullptr) {
    CX_ERROR(("OOM"));
    return nullptr;
  }
  link_conn(mgr, c);
  c->is_udp = is_udp_url(url);
  c->is_client = 1;
  c->fn = fn;
  c->fn_data = fn_data;
  safe_url u = mask_url(url);
  CX_DEBUG(("%lu -1 %.*s%s%s", c->id, u.head, url, u.mask, u.tail));
  // The handler runs before the caller has the returned pointer, and before cx_http_connect
  // installs http_cb.
  cx_call(c, CX_EV_OPEN, nullptr);
  cx_resolve(c, url);
  return c;
}

extern "C" cx_connection *cx_listen(cx_mgr *mgr, const char *url, cx_event_handler_t fn,
                                    void *fn_data) {
  safe_url u = mask_url(url);
  cx_connection *c = cx_alloc_conn(mgr);
  if (c == nullptr) {
    CX_ERROR(("OOM %.*s%s%s", u.head, url, u.mask, u.tail));
    return nullptr;
  }
  if (!cx_open_listener(c, url)) {
    // Saved first, since logging may change errno.
    int err = errno;
    CX_ERROR(("Failed: %.*s%s%s, errno %d", u.head, url, u.mask, u.tail, err));
    // Not linked and no event raised yet, so a plain free is enough here.
    free(c);
    return nullptr;
  }
  c->is_listening = 1;
  c->is_udp = is_udp_url(url);
  link_conn(mgr, c);
  c->fn = fn;
  c->fn_data = fn_data;
  cx_call(c, CX_EV_OPEN, nullptr);
  CX_DEBUG(("%lu %p %.*s%s%s", c->id, c->fd, u.head, url, u.mask, u.tail));
  return c;
}

extern "C" cx_connection *cx_wrapfd(cx_mgr *mgr, int fd, cx_event_handler_t fn, void *fn_data) {
  cx_connection *c = cx_alloc_conn(mgr);
  if (c == nullptr) return nullptr;
  c->fd = (void *) (intptr_t) fd;
  c->fn = fn;
  c->fn_data = fn_data;
  // Unlike in cx_listen, the connection is not yet in mgr->conns during this event.
  cx_call(c, CX_EV_OPEN, nullptr);
  link_conn(mgr, c);
  return c;
}

extern "C" void cx_close_conn(cx_connection *c) {
  cx_mgr *mgr = c->mgr;
  cx_resolve_cancel(c);
  // p addresses the link leading to c, so removing the head needs no special case.
  for (cx_connection **p = &mgr->conns; *p != nullptr; p = &(*p)->next) {
    if (*p == c) {
      *p = c->next;
      break;
    }
  }
  if (mgr->dns4.c == c) mgr->dns4.c = nullptr;
  if (mgr->dns6.c == c) mgr->dns6.c = nullptr;
  // Buffers are freed only after this event, because http_cb may still deliver a body from recv
  // that runs until the close.
  cx_call(c, CX_EV_CLOSE, nullptr);
  CX_DEBUG(("%lu closed", c->id));
  cx_tls_free(c);
  cx_iobuf_free(&c->recv);
  cx_iobuf_free(&c->send);
  // The application's extra area is its own; only the record is wiped.
  zeromem(c, sizeof(*c));
  free(c);
}
