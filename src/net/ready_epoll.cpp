// Readiness through epoll (Linux). Registrations stay in the kernel from
// cycle to cycle; a cycle changes only those whose wish changed, so idle
// connections cost no system call. Registrations are level-triggered,
// which reports exactly what poll() would.
//
// The kernel reports descriptors, not connections: a table indexed by
// descriptor says what is registered and which slot of this cycle, if any,
// the descriptor belongs to. A report for a descriptor that no connection
// claimed in this cycle is stale and its registration is dropped.
#include "ready.h"
#include "sockets.h"

// lwIP's sockets are no descriptors epoll could take.
#if defined(__linux__) && CX_SOCK_IS_FD

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace cx_core {
namespace {

struct entry {
  uint64_t cycle;   // the cycle that last claimed the descriptor
  uint32_t slot;    // its slot in that cycle
  uint32_t events;  // EPOLLIN and EPOLLOUT as registered; 0: not registered
  cx_connection *c; // its connection; null once forgotten
  uint64_t woken;   // the wake list's generation it is on
};

struct state {
  slot_store slots;
  int epfd;
  uint64_t cycle;
  entry *tab;  // indexed by descriptor
  size_t ntab;
  epoll_event *evs;
  size_t nevs;
  size_t registered;
  int *woken;  // descriptors to visit in the next cycle
  size_t nwoken, capwoken;
  uint64_t wake_gen;
};

state *state_of(cx_mgr *mgr) {
  state *st = static_cast<state *>(mgr->poller_state);
  if (st != nullptr) return st;
  st = static_cast<state *>(calloc(1, sizeof(*st)));
  if (st == nullptr) return nullptr;
  st->epfd = epoll_create1(EPOLL_CLOEXEC);
  if (st->epfd < 0) {
    free(st);
    return nullptr;
  }
  mgr->poller_state = st;
  return st;
}

// Grows an array of n elements of `size` bytes to hold at least `want`,
// zeroing the new part.
bool grow(void **arr, size_t *n, size_t want, size_t size) {
  if (want <= *n) return true;
  size_t m = *n < 64 ? 64 : *n;
  while (m < want) m *= 2;
  void *p = realloc(*arr, m * size);
  if (p == nullptr) return false;
  memset(static_cast<char *>(p) + *n * size, 0, (m - *n) * size);
  *arr = p;
  *n = m;
  return true;
}

entry *entry_of(state *st, int fd) {
  void *tab = st->tab;
  if (!grow(&tab, &st->ntab, (size_t) fd + 1, sizeof(entry))) return nullptr;
  st->tab = static_cast<entry *>(tab);
  return &st->tab[fd];
}

// Registers fd for `events` (0: removes it). A registration the kernel
// lost, or one it kept while we thought it gone, is mended.
bool set_events(state *st, int fd, entry *e, uint32_t events) {
  if (e->events == events) return true;
  int rc;
  if (events == 0) {
    rc = epoll_ctl(st->epfd, EPOLL_CTL_DEL, fd, nullptr);
  } else {
    epoll_event ev = {};
    ev.events = events;
    ev.data.fd = fd;
    int op = e->events != 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    rc = epoll_ctl(st->epfd, op, fd, &ev);
    if (rc != 0 && op == EPOLL_CTL_MOD && errno == ENOENT) {
      rc = epoll_ctl(st->epfd, EPOLL_CTL_ADD, fd, &ev);
    } else if (rc != 0 && op == EPOLL_CTL_ADD && errno == EEXIST) {
      rc = epoll_ctl(st->epfd, EPOLL_CTL_MOD, fd, &ev);
    }
  }
  bool was = e->events != 0;
  e->events = rc == 0 ? events : 0;
  bool is = e->events != 0;
  if (was != is) st->registered += is ? 1 : (size_t) -1;
  return rc == 0 || events == 0;
}

uint32_t to_epoll(short events) {
  return ((events & POLLIN) ? EPOLLIN : 0u) | ((events & POLLOUT) ? EPOLLOUT : 0u);
}

short to_poll(uint32_t events) {
  return (short) (((events & EPOLLIN) ? POLLIN : 0) | ((events & EPOLLOUT) ? POLLOUT : 0) |
                  ((events & EPOLLERR) ? POLLERR : 0) | ((events & EPOLLHUP) ? POLLHUP : 0));
}

}  // namespace

bool epoll_wait_slots(cx_mgr *mgr, io_slot *slots, size_t n, int ms) {
  state *st = state_of(mgr);
  if (st == nullptr) return poll_wait(slots, n, ms);
  uint64_t cycle = ++st->cycle;
  st->nwoken = 0;  // every connection has its turn in this cycle
  st->wake_gen++;
  for (size_t i = 0; i < n; i++) {
    io_slot &s = slots[i];
    entry *e = s.fd < 0 ? nullptr : entry_of(st, s.fd);
    if (e == nullptr) return poll_wait(slots, n, ms);
    e->cycle = cycle;
    e->slot = (uint32_t) i;
    e->c = s.c;
    if (s.events == kReadyNow) continue;  // registration kept, reports ignored
    if (set_events(st, s.fd, e, s.events == kSitOut ? 0 : to_epoll(s.events))) continue;
    // What epoll refuses, poll() answers at once: a regular file is always
    // ready (EPERM), a closed descriptor is invalid.
    s.revents = errno == EPERM ? (short) (s.events & (POLLIN | POLLOUT)) : (short) POLLNVAL;
    ms = 0;
  }
  void *evs = st->evs;
  if (!grow(&evs, &st->nevs, st->registered + 1, sizeof(epoll_event))) {
    return poll_wait(slots, n, ms);
  }
  st->evs = static_cast<epoll_event *>(evs);
  // All registered descriptors fit, so every ready one is reported now.
  int got = epoll_wait(st->epfd, st->evs, (int) st->nevs, ms);
  if (got < 0) {
    for (size_t i = 0; i < n; i++) slots[i].revents = 0;
    return false;
  }
  for (int k = 0; k < got; k++) {
    int fd = st->evs[k].data.fd;
    entry *e = &st->tab[fd];
    if (e->cycle != cycle) {
      set_events(st, fd, e, 0);  // no connection claims it any more
      continue;
    }
    io_slot &s = slots[e->slot];
    if (s.events > 0) s.revents = to_poll(st->evs[k].events);
  }
  return true;
}

slot_store *epoll_store(cx_mgr *mgr) {
  state *st = state_of(mgr);
  return st == nullptr ? nullptr : &st->slots;
}

void epoll_want(cx_mgr *mgr, cx_connection *c, short events) {
  state *st = static_cast<state *>(mgr->poller_state);
  int fd = CX_FD(c);
  entry *e = st == nullptr || fd < 0 ? nullptr : entry_of(st, fd);
  if (e == nullptr) return;
  e->c = c;
  if (events == kReadyNow) {
    epoll_wake(mgr, c);
  } else if (!set_events(st, fd, e, events == kSitOut ? 0 : to_epoll(events))) {
    epoll_wake(mgr, c);  // refused (a regular file): the turn reports it
  }
}

void epoll_wake(cx_mgr *mgr, const cx_connection *c) {
  state *st = static_cast<state *>(mgr->poller_state);
  int fd = CX_FD(c);
  if (st == nullptr || st->slots.turn == c) return;
  entry *e = fd < 0 ? nullptr : entry_of(st, fd);
  if (e == nullptr || e->woken == st->wake_gen + 1) return;
  void *w = st->woken;
  if (!grow(&w, &st->capwoken, st->nwoken + 1, sizeof(int))) return;
  st->woken = static_cast<int *>(w);
  st->woken[st->nwoken++] = fd;
  e->woken = st->wake_gen + 1;
  e->c = const_cast<cx_connection *>(c);
}

bool epoll_active(cx_mgr *mgr, int ms, io_slot **slots, size_t *n) {
  state *st = state_of(mgr);
  if (st == nullptr) return false;
  uint64_t cycle = ++st->cycle;
  size_t used = 0;
  auto claim = [&](int fd, entry *e) -> io_slot * {
    if (e->cycle == cycle) return &st->slots.v[e->slot];
    void *v = st->slots.v;
    if (!grow(&v, &st->slots.cap, used + 1, sizeof(io_slot))) return nullptr;
    st->slots.v = static_cast<io_slot *>(v);
    e->cycle = cycle;
    e->slot = (uint32_t) used;
    st->slots.v[used] = {e->c, fd, POLLERR, 0};
    return &st->slots.v[used++];
  };
  // Woken connections first; their list is emptied before the turns, which
  // may wake connections for the next cycle.
  size_t nwoken = st->nwoken;
  st->nwoken = 0;
  st->wake_gen++;
  for (size_t i = 0; i < nwoken; i++) {
    entry *e = &st->tab[st->woken[i]];
    if (e->c != nullptr) claim(st->woken[i], e);
  }
  void *evs = st->evs;
  if (!grow(&evs, &st->nevs, st->registered + 1, sizeof(epoll_event))) return false;
  st->evs = static_cast<epoll_event *>(evs);
  int got = epoll_wait(st->epfd, st->evs, (int) st->nevs, used > 0 ? 0 : ms);
  for (int k = 0; k < got; k++) {
    int fd = st->evs[k].data.fd;
    entry *e = &st->tab[fd];
    io_slot *s = e->c == nullptr ? nullptr : claim(fd, e);
    if (s == nullptr) {
      set_events(st, fd, e, 0);  // no connection claims it any more
      continue;
    }
    s->revents = to_poll(st->evs[k].events);
  }
  st->slots.used = used;
  *slots = st->slots.v;
  *n = used;
  return true;
}

void epoll_forget(cx_mgr *mgr, int fd) {
  state *st = static_cast<state *>(mgr->poller_state);
  if (st == nullptr || fd < 0 || (size_t) fd >= st->ntab) return;
  st->tab[fd].c = nullptr;
  // Removed before the close: a copy of the descriptor held elsewhere (a
  // child between fork and exec) would keep the registration alive.
  set_events(st, fd, &st->tab[fd], 0);
}

void epoll_release(cx_mgr *mgr) {
  state *st = static_cast<state *>(mgr->poller_state);
  if (st == nullptr) return;
  close(st->epfd);
  free(st->slots.v);
  free(st->tab);
  free(st->evs);
  free(st->woken);
  free(st);
  mgr->poller_state = nullptr;
}

}  // namespace cx_core

#else  // no epoll on this system: the poll() back-end serves

namespace cx_core {
bool epoll_wait_slots(cx_mgr *, io_slot *slots, size_t n, int ms) {
  return poll_wait(slots, n, ms);
}
slot_store *epoll_store(cx_mgr *) { return nullptr; }
void epoll_want(cx_mgr *, cx_connection *, short) {}
void epoll_wake(cx_mgr *, const cx_connection *) {}
bool epoll_active(cx_mgr *, int, io_slot **, size_t *) { return false; }
void epoll_forget(cx_mgr *, int) {}
void epoll_release(cx_mgr *) {}
}  // namespace cx_core

#endif
