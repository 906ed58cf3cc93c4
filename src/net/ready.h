// The seam between the poll loop and its readiness back-ends (poll() in
// ready_poll.cpp, epoll in ready_epoll.cpp). The loop decides what each
// connection waits for; a back-end only waits and reports, so both follow
// the same rules.
#pragma once

#include <stddef.h>
#include <stdint.h>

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
  uint64_t swept_ms;     // last cycle that visited every connection (cx_mgr.walk_active)
  unsigned long seen_id; // cx_mgr.nextid as the last cycle began
  uint64_t large_s;      // second of the last sweep that released large buffers
  const cx_connection *turn;  // whose turn it is: its registration follows the turn
};
slot_store *epoll_store(cx_mgr *mgr);
// The walk of the active connections (cx_mgr.walk_active), between the
// cycles that visit them all. epoll_want registers what c waits for now
// (events as in io_slot; kReadyNow keeps the registration and wakes c).
// epoll_wake gives c a turn in the next cycle. epoll_active waits at most
// ms (not at all with connections woken) and returns the connections to
// visit, woken ones first, each once, revents filled for the ready ones;
// the slots stay valid until the next call. False where there is no
// epoll instance.
void epoll_want(cx_mgr *mgr, cx_connection *c, short events);
void epoll_wake(cx_mgr *mgr, const cx_connection *c);
bool epoll_active(cx_mgr *mgr, int ms, io_slot **slots, size_t *n);
inline bool walking(const cx_mgr *mgr) {
  return mgr->walk_active && mgr->poller == CX_POLLER_EPOLL;
}
// Bytes queued or a socket made for c, perhaps outside its turn.
// Only the epoll back-end walks actively (the condition of ready_epoll.cpp);
// a build without it, a board's among them, links no epoll code here.
inline void wake_if_walking(const cx_connection *c) {
#if defined(__linux__) && !defined(VELVO_LWIP)
  if (c->mgr != nullptr && walking(c->mgr)) epoll_wake(c->mgr, c);
#else
  (void) c;
#endif
}
// The next cycle visits every connection (cx_mgr.walk_active).
inline void sweep_next(cx_mgr *mgr) {
  slot_store *kept = epoll_store(mgr);
  if (kept != nullptr) kept->swept_ms = 0;
}
// Called before a connection's descriptor is closed.
void epoll_forget(cx_mgr *mgr, int fd);
// Releases the manager's epoll instance and its tables.
void epoll_release(cx_mgr *mgr);

}  // namespace cx_core
