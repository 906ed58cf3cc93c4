// The seam between the poll loop and its readiness back-ends (poll() in
// ready_poll.cpp, epoll in ready_epoll.cpp). The loop decides what each
// connection waits for; a back-end only waits and reports, so both follow
// the same rules.
#pragma once

#include <stddef.h>

#include "cx.h"

namespace cx_core {

// One connection with a socket in this cycle's test, in list order.
// events holds POLLIN, POLLOUT and POLLERR as poll() takes them, or one of
// the two values below; the back-end fills revents in poll()'s terms for
// the connections that wait.
constexpr short kReadyNow = 0;  // ready without waiting: TLS holds bytes
constexpr short kSitOut = -1;   // takes no part; must not end the wait
struct io_slot {
  cx_connection *c;
  int fd;
  short events;
  short revents;
};

// Fills revents of the slots, waiting at most ms (negative: no limit, and
// the same wait when there is nothing to wait for). False when the wait
// itself failed: then no slot is ready this cycle.
bool poll_wait(io_slot *slots, size_t n, int ms);

// The same through the manager's epoll instance, made at the first call.
// Where epoll does not exist these fall back to poll_wait and do nothing.
bool epoll_wait_slots(cx_mgr *mgr, io_slot *slots, size_t n, int ms);
// Slots kept from cycle to cycle by the epoll back-end, so that a cycle
// need not count the connections first; `used` is the previous cycle's
// number. Null where there is no epoll instance.
struct slot_store {
  io_slot *v;
  size_t cap, used;
};
slot_store *epoll_store(cx_mgr *mgr);
// Called before a connection's descriptor is closed.
void epoll_forget(cx_mgr *mgr, int fd);
// Releases the manager's epoll instance and its tables.
void epoll_release(cx_mgr *mgr);

}  // namespace cx_core
