// Socket layer and poll loop: one readiness test per cycle over all
// connections (poll() or epoll, ready_*.cpp), then each connection's turn
// of accepting, connecting, handshaking, reading and writing. Socket
// addresses may be IPv4 or IPv6.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core_internal.h"
#include "cx.h"
#include "ready.h"
#include "sockets.h"

using cx_core::link_conn;
using cx_core::mask_url;
using cx_core::safe_url;

namespace {

union usa {
  sockaddr sa;
  sockaddr_in sin;
  sockaddr_in6 sin6;
  sockaddr_storage ss;
};

int sockfd(const cx_connection *c) { return CX_FD(c); }
void *as_fd(int fd) { return (void *) (intptr_t) fd; }

socklen_t tousa(const cx_addr *a, usa *u) {
  memset(u, 0, sizeof(*u));
  if (a->is_ip6) {
    u->sin6.sin6_family = AF_INET6;
    u->sin6.sin6_port = a->port;
    memcpy(&u->sin6.sin6_addr, a->ip6, sizeof(a->ip6));
    return sizeof(u->sin6);
  }
  u->sin.sin_family = AF_INET;
  u->sin.sin_port = a->port;
  memcpy(&u->sin.sin_addr, &a->ip, sizeof(a->ip));
  return sizeof(u->sin);
}

void tocxaddr(const usa *u, cx_addr *a) {
  static const uint8_t v4mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  memset(a, 0, sizeof(*a));
  if (u->sa.sa_family == AF_INET6) {
    a->is_ip6 = true;
    a->port = u->sin6.sin6_port;
    memcpy(a->ip6, &u->sin6.sin6_addr, sizeof(a->ip6));
    // An IPv4 peer of a dual-stack socket keeps a usable ip (access lists).
    if (memcmp(a->ip6, v4mapped, sizeof(v4mapped)) == 0) memcpy(&a->ip, a->ip6 + 12, 4);
  } else {
    a->port = u->sin.sin_port;
    memcpy(&a->ip, &u->sin.sin_addr, sizeof(a->ip));
  }
}

void setlocaddr(int fd, cx_addr *addr) {
  usa u;
  socklen_t n = sizeof(u);
  if (cx_sock::getsockname(fd, &u.sa, &n) == 0) tocxaddr(&u, addr);
}

void cx_set_non_blocking_mode(int fd) { cx_sock::set_non_blocking(fd); }

void setsockopts(int fd) {
  int on = 1;
  cx_sock::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  cx_sock::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
}

int raccept(int fd, usa *u, socklen_t *len) {
  int s;
  do {
    memset(u, 0, sizeof(*u));
    *len = sizeof(*u);
    s = cx_sock::accept(fd, &u->sa, len);
  } while (s < 0 && errno == EINTR);
  return s;
}

// A system result as the transfer convention: 0 (peer closed) ends the
// connection, would-block means "retry later".
long transfer_result(long n) {
  if (n == 0) return -1;
  if (n < 0 && cx_sock_would_block()) return 0;
  return n;
}

long cx_sock_recv(cx_connection *c, void *buf, size_t len) {
  long n;
  if (c->is_udp) {
    usa u;
    socklen_t ulen = sizeof(u);
    n = cx_sock::recvfrom(sockfd(c), buf, len, 0, &u.sa, &ulen);
    if (n > 0) tocxaddr(&u, &c->rem);  // answers go to the last sender
    // UDP has no end of stream: an empty datagram is nothing read, so
    // that no stranger can close the connection with one.
    if (n == 0) return 0;
  } else {
    n = cx_sock::recv(sockfd(c), buf, len, 0);
  }
  return transfer_result(n);
}

long cx_sock_send(cx_connection *c, const void *buf, size_t len) {
  long n;
  if (c->is_udp) {
    usa u;
    socklen_t ulen = tousa(&c->rem, &u);
    n = cx_sock::sendto(sockfd(c), buf, len, MSG_NOSIGNAL, &u.sa, ulen);
    if (n > 0) setlocaddr(sockfd(c), &c->loc);  // bound by the first send
  } else {
    n = cx_sock::send(sockfd(c), buf, len, MSG_NOSIGNAL);
  }
  return transfer_result(n);
}

void log_transfer(const cx_connection *c, long n, int err) {
  CX_DEBUG(("%lu %p %d:%d %ld err %d", c->id, c->fd, (int) c->send.len, (int) c->recv.len, n,
            err));
}

void hexdump_transfer(cx_connection *c, const void *buf, long n, bool is_read) {
  if (!cx_log_prefix(CX_LL_INFO, __FILE__, __LINE__, __func__)) return;
  cx_addr loc = c->loc;
  char l[50], r[50];
  setlocaddr(sockfd(c), &loc);
  cx_straddr(&loc, l, sizeof(l));
  cx_straddr(&c->rem, r, sizeof(r));
  cx_log("\n-- %lu %s %s %s %.*s %ld", c->id, l, is_read ? "<-" : "->", r,
         (int) strnlen(c->label, sizeof(c->label)), c->label, n);
  cx_hexdump(buf, (size_t) n);
}

// Accounting and events after a transfer. A datagram sent at once by
// cx_send did not come from c->send, so nothing is removed there.
void iolog(cx_connection *c, const void *buf, long n, bool is_read, bool from_send) {
  if (n == 0) return;
  if (n < 0) {
    c->is_closing = 1;
    return;
  }
  if (c->is_hexdumping) hexdump_transfer(c, buf, n, is_read);
  if (is_read) {
    cx_str data = {reinterpret_cast<const char *>(c->recv.buf + c->recv.len), (size_t) n};
    c->recv.len += (size_t) n;
    cx_call(c, CX_EV_READ, &data);
  } else {
    if (from_send) cx_iobuf_del(&c->send, 0, (size_t) n);
    cx_call(c, CX_EV_WRITE, &n);
  }
}

// A full receive buffer doubles (at least one step, at most up to the
// bound): growing by a fixed step would copy a large message once per
// step, and each read would take no more than a step, so the time for a
// message would grow with the square of its length. The unused part is
// never more than what was already received.
size_t recv_growth(size_t size) {
  size_t grown = size < CX_IO_SIZE ? size + CX_IO_SIZE : 2 * size;
  return grown > CX_MAX_RECV_BUF_SIZE && size < CX_MAX_RECV_BUF_SIZE ? CX_MAX_RECV_BUF_SIZE : grown;
}

void read_conn(cx_connection *c) {
  if (c->recv.len >= CX_MAX_RECV_BUF_SIZE) {
    cx_error(c, "max_recv_buf_size reached");
    return;
  }
  if (c->recv.len >= c->recv.size && !cx_iobuf_resize(&c->recv, recv_growth(c->recv.size))) {
    cx_error(c, "oom");
    return;
  }
  unsigned char *buf = c->recv.buf + c->recv.len;
  size_t len = c->recv.size - c->recv.len;
  long n = c->is_tls ? cx_tls_recv(c, buf, len) : cx_sock_recv(c, buf, len);
  log_transfer(c, n, errno);
  iolog(c, buf, n, true, true);
}

void write_conn(cx_connection *c) {
  if (c->send.len == 0) return;  // emptied by a handler earlier in this turn
  long n = c->is_tls ? cx_tls_send(c, c->send.buf, c->send.len)
                     : cx_sock_send(c, c->send.buf, c->send.len);
  log_transfer(c, n, errno);
  iolog(c, c->send.buf, n, false, true);
}

void connect_conn(cx_connection *c) {
  usa u;
  socklen_t n = sizeof(u);
  if (cx_sock::getpeername(sockfd(c), &u.sa, &n) != 0) {
    cx_error(c, "socket error");
    return;
  }
  c->is_connecting = 0;
  cx_call(c, CX_EV_CONNECT, nullptr);
  if (c->is_tls_hs) cx_tls_handshake(c);
}

// Takes one waiting connection; false when none was taken. After the
// first of a cycle (more_ok), finding the queue empty is no failure.
bool accept_conn(cx_mgr *mgr, cx_connection *lsn, bool more_ok) {
  usa u;
  socklen_t ulen;
  int fd = raccept(sockfd(lsn), &u, &ulen);
  if (fd < 0) {
    int err = errno;
    if (more_ok && (err == EAGAIN || err == EWOULDBLOCK)) {
      lsn->is_readable = 0;
    } else {
      CX_ERROR(("%lu accept failed, errno %d", lsn->id, err));
      lsn->is_readable = 1;  // failed: sits out the next test (cx_iotest)
    }
    return false;
  }
  cx_connection *c = cx_alloc_conn(mgr);
  if (c == nullptr) {
    CX_ERROR(("%lu OOM", lsn->id));
    cx_sock::close(fd);
    lsn->is_readable = 1;
    return false;
  }
  char buf[50];
  tocxaddr(&u, &c->rem);
  cx_straddr(&c->rem, buf, sizeof(buf));
  CX_DEBUG(("%lu accepted %s", c->id, buf));
  link_conn(mgr, c);
  c->fd = as_fd(fd);
  cx_set_non_blocking_mode(fd);
  setsockopts(fd);
  c->is_accepted = 1;
  c->is_hexdumping = lsn->is_hexdumping;
  c->loc = lsn->loc;
  c->pfn = lsn->pfn;
  c->pfn_data = lsn->pfn_data;
  c->fn = lsn->fn;
  c->fn_data = lsn->fn_data;
  cx_call(c, CX_EV_OPEN, nullptr);
  cx_call(c, CX_EV_ACCEPT, nullptr);
  lsn->is_readable = 0;  // taken; a failed accept leaves it set (cx_iotest)
  return true;
}

// Up to accepts_per_cycle connections, while the listener stays open and
// is not marked full (a handler pacing its connections sets that).
void accept_conns(cx_mgr *mgr, cx_connection *lsn) {
  int most = mgr->accepts_per_cycle > 1 ? mgr->accepts_per_cycle : 1, taken = 0;
  for (int i = 0; i < most && !lsn->is_closing && !lsn->is_full; i++, taken++) {
    if (!accept_conn(mgr, lsn, i > 0)) break;
  }
  // An accept handler may act on other connections (a server at its cap
  // marks the longest waiting for closing): under the active walk the next
  // cycle visits them all, so that this takes effect at once.
  if (taken > 0 && cx_core::walking(mgr)) cx_core::sweep_next(mgr);
}

void close_conn(cx_connection *c) {
  if (c->fd != CX_INVALID_FD) {
    cx_core::epoll_forget(c->mgr, sockfd(c));
    cx_sock::close(sockfd(c));
  }
  c->fd = CX_INVALID_FD;
  cx_close_conn(c);
}

bool can_read(const cx_connection *c) { return !c->is_full; }

bool can_write(const cx_connection *c) {
  return c->is_connecting || ((c->send.len > 0 || c->is_write_wanted) && !c->is_tls_hs);
}

bool skip_iotest(const cx_connection *c) {
  return c->is_closing || c->is_resolving || c->fd == CX_INVALID_FD ||
         (!can_read(c) && !can_write(c));
}

bool wait_ready(cx_mgr *mgr, cx_core::io_slot *slots, size_t n, int ms) {
  if (mgr->poller == CX_POLLER_EPOLL) return cx_core::epoll_wait_slots(mgr, slots, n, ms);
  cx_core::epoll_release(mgr);  // switched back to poll()
  return cx_core::poll_wait(slots, n, ms);
}

// This cycle's slots: the epoll back-end keeps its own from cycle to
// cycle; for poll() they are allocated for the cycle.
struct cycle_slots {
  cx_core::io_slot *v = nullptr;
  size_t n = 0, cap = 0;
  cx_core::slot_store *kept = nullptr;
};

bool add_slot(cycle_slots *s, const cx_core::io_slot &slot) {
  if (s->n == s->cap) {
    if (s->kept == nullptr) return false;
    size_t cap = s->cap < 64 ? 64 : 2 * s->cap;
    void *v = realloc(s->v, cap * sizeof(*s->v));
    if (v == nullptr) return false;
    s->v = s->kept->v = static_cast<cx_core::io_slot *>(v);
    s->cap = s->kept->cap = cap;
  }
  s->v[s->n++] = slot;
  return true;
}

// Walking thousands of connections waits on memory for each next one;
// their records are fetched a few turns ahead, using the list order of
// this cycle's (or the previous cycle's) slots.
constexpr size_t kAhead = 16;
inline void prefetch_conn(const cx_core::io_slot *v, size_t n, size_t i) {
  if (i + kAhead >= n) return;
  const char *p = reinterpret_cast<const char *>(v[i + kAhead].c);
  for (size_t off = 0; off < sizeof(cx_connection); off += 64) __builtin_prefetch(p + off);
}

// What a connection waits for in the next readiness test, as io_slot
// events. A listener whose accept failed (as a rule: out of descriptors)
// is still marked readable. It sits out, so that the wait is not cut
// short, cycle after cycle, for a connection that cannot be taken yet.
short wish(cx_connection *c) {
  bool failed_accept = c->is_listening && !c->is_udp && c->is_readable;
  if (failed_accept || skip_iotest(c)) return cx_core::kSitOut;
  if (c->tls != nullptr && cx_tls_pending(c) > 0) return cx_core::kReadyNow;
  short events = POLLERR;
  if (can_read(c)) events |= POLLIN;
  if (can_write(c)) events |= POLLOUT;
  return events;
}

// A readiness result as the connection's flags; an error report raises
// "socket error".
void take_result(cx_connection *c, short events, short re) {
  if (events == cx_core::kReadyNow) {
    c->is_readable = 1;
  } else if (events == cx_core::kSitOut || re == 0) {
    // no result; the flags were cleared
  } else if (re & (POLLERR | POLLNVAL)) {
    cx_error(c, "socket error");
  } else {
    c->is_readable = (re & (POLLIN | POLLHUP)) != 0;
    c->is_writable = (re & POLLOUT) != 0;
  }
}

// Readiness test of every connection. The connections that took part are
// remembered, so that handlers run by error reports cannot shift the
// pairing of connections and results; the slots stay for the cycle.
void cx_iotest(cx_mgr *mgr, int ms, cycle_slots *s) {
  using cx_core::io_slot;
  s->kept = mgr->poller == CX_POLLER_EPOLL ? cx_core::epoll_store(mgr) : nullptr;
  size_t prev = 0;
  if (s->kept != nullptr) {
    s->v = s->kept->v;
    s->cap = s->kept->cap;
    prev = s->kept->used;
  } else {
    size_t n = 0;
    for (cx_connection *c = mgr->conns; c != nullptr; c = c->next) n++;
    s->v = static_cast<io_slot *>(calloc(n + 1, sizeof(*s->v)));
    s->cap = s->v == nullptr ? 0 : n + 1;
  }
  size_t visited = 0;
  for (cx_connection *c = mgr->conns; c != nullptr; c = c->next, visited++) {
    prefetch_conn(s->v, prev, visited);
    short events = wish(c);
    if (c->is_readable || c->is_writable) c->is_readable = c->is_writable = 0;
    if (c->fd == CX_INVALID_FD) continue;
    if (events == cx_core::kReadyNow && (ms < 0 || ms > 1)) ms = 1;
    // Without room the connection gets no result this cycle.
    add_slot(s, {c, sockfd(c), events, 0});
  }
  if (s->kept != nullptr) s->kept->used = s->n;
  io_slot *slots = s->v;
  size_t nslots = s->n;
  if (!wait_ready(mgr, slots, nslots, ms)) {
    for (size_t i = 0; i < nslots; i++) slots[i].revents = 0;
  }
  for (size_t i = 0; i < nslots; i++) take_result(slots[i].c, slots[i].events, slots[i].revents);
}

// Bytes that reached an end before its peer was fixed came from someone
// else on this machine; they are dropped.
void drain(int fd) {
  char buf[64];
  while (cx_sock::recv(fd, buf, sizeof(buf), MSG_DONTWAIT) >= 0) {
  }
}

bool same_addr(const usa *a, const usa *b) {
  return a->sin.sin_port == b->sin.sin_port &&
         a->sin.sin_addr.s_addr == b->sin.sin_addr.s_addr;
}

bool udp_pair(int sp[2], usa *sa, socklen_t len) {
  usa a0 = *sa, a1 = *sa;
  socklen_t l0 = len, l1 = len;
  bool ok = (sp[0] = cx_sock::open(AF_INET, SOCK_DGRAM, 0)) >= 0 &&
            (sp[1] = cx_sock::open(AF_INET, SOCK_DGRAM, 0)) >= 0 &&
            cx_sock::bind(sp[0], &sa->sa, len) == 0 && cx_sock::bind(sp[1], &sa->sa, len) == 0 &&
            cx_sock::getsockname(sp[0], &a0.sa, &l0) == 0 &&
            cx_sock::getsockname(sp[1], &a1.sa, &l1) == 0 &&
            cx_sock::connect(sp[0], &a1.sa, l1) == 0 && cx_sock::connect(sp[1], &a0.sa, l0) == 0;
  if (ok) {
    drain(sp[0]);
    drain(sp[1]);
    *sa = a0;
  }
  return ok;
}

// The accepted end must be our own first end, not another local program
// that connected to the temporary listener first.
bool tcp_pair(int sp[2], usa *sa, socklen_t len) {
  usa peer, mine;
  socklen_t plen, mlen = sizeof(mine);
  int lsn = cx_sock::open(AF_INET, SOCK_STREAM, 0);
  bool ok = lsn >= 0 && cx_sock::bind(lsn, &sa->sa, len) == 0 && cx_sock::listen(lsn, 3) == 0 &&
            cx_sock::getsockname(lsn, &sa->sa, &len) == 0 &&
            (sp[0] = cx_sock::open(AF_INET, SOCK_STREAM, 0)) >= 0 &&
            cx_sock::connect(sp[0], &sa->sa, len) == 0 &&
            cx_sock::getsockname(sp[0], &mine.sa, &mlen) == 0 &&
            (sp[1] = raccept(lsn, &peer, &plen)) >= 0 && same_addr(&peer, &mine);
  if (lsn >= 0) cx_sock::close(lsn);
  return ok;
}

// Buffers that connections have emptied go back to the allocator, so that
// idle connections hold no buffer memory: those of one growth step at the
// first cycle of every 10 ms, larger ones (which take several reads to
// grow again) at the first cycle of every second. A busy connection thus
// re-grows a buffer at most once per period.
constexpr uint64_t kSmallPeriodMs = 10, kLargePeriodMs = 1000;

// The largest empty buffer to release in this cycle of mgr (0: none). The
// last periods are kept per thread for the manager it polls; a thread that
// polls several managers in turn merely releases more often.
size_t release_limit(const cx_mgr *mgr, uint64_t now) {
  static thread_local struct {
    const cx_mgr *mgr;
    uint64_t small, large;
  } last;
  uint64_t small = now / kSmallPeriodMs, large = now / kLargePeriodMs;
  if (last.mgr != mgr) last = {mgr, 0, 0};
  size_t limit = last.large != large ? SIZE_MAX : last.small != small ? CX_IO_SIZE : 0;
  last.small = small;
  last.large = large;
  return limit;
}

void release_empty_buffers(cx_connection *c, size_t limit) {
  if (c->recv.len == 0 && c->recv.size > 0 && c->recv.size <= limit) cx_iobuf_free(&c->recv);
  if (c->send.len == 0 && c->send.size > 0 && c->send.size <= limit) cx_iobuf_free(&c->send);
}

bool cx_socketpair(int sp[2], usa *sa, bool udp) {
  cx_addr lo = {};
  sp[0] = sp[1] = -1;
  lo.ip = cx_htonl(0x7f000001);
  socklen_t len = tousa(&lo, sa);
  bool ok = udp ? udp_pair(sp, sa, len) : tcp_pair(sp, sa, len);
  if (ok) {
    cx_set_non_blocking_mode(sp[1]);
    return true;
  }
  for (int i = 0; i < 2; i++) {
    if (sp[i] >= 0) cx_sock::close(sp[i]);
    sp[i] = -1;
  }
  return false;
}

}  // namespace

extern "C" bool cx_sock_would_block(void) {
  return errno == EINPROGRESS || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

extern "C" bool cx_sock_conn_reset(void) { return errno == EPIPE || errno == ECONNRESET; }

namespace {

// One connection's turn of a cycle: CX_EV_POLL, then accepting,
// connecting, handshaking, reading and writing as its state and readiness
// say; a connection that is closing is destroyed at the end.
void take_turn(cx_mgr *mgr, cx_connection *c, uint64_t *now, size_t release, bool verbose) {
  cx_core::slot_store *kept = cx_core::walking(mgr) ? cx_core::epoll_store(mgr) : nullptr;
  if (kept != nullptr) kept->turn = c;
  bool nothing_queued = c->send.len == 0;
  cx_call(c, CX_EV_POLL, now);
  if (verbose) CX_VERBOSE(("%lu %c%c %c%c%c%c%c", c->id, c->is_readable ? 'r' : '-',
              c->is_writable ? 'w' : '-', c->is_tls ? 'T' : 't', c->is_connecting ? 'C' : 'c',
              c->is_tls_hs ? 'H' : 'h', c->is_resolving ? 'R' : 'r',
              c->is_closing ? 'C' : 'c'));
  if (!c->is_resolving && !c->is_closing) {
    if (c->is_listening && !c->is_udp) {
      if (c->is_readable) accept_conns(mgr, c);
    } else if (c->is_connecting) {
      if (c->is_readable || c->is_writable) connect_conn(c);
    } else if (c->is_tls_hs) {
      if (c->is_readable || c->is_writable) cx_tls_handshake(c);
    } else {
      if (c->is_readable) read_conn(c);
      if ((c->is_writable || (nothing_queued && mgr->send_in_turn && !c->is_udp)) &&
          !c->is_closing) {
        write_conn(c);
      }
    }
  }
  if (c->is_draining && c->send.len == 0) c->is_closing = 1;
  if (kept != nullptr) kept->turn = nullptr;
  if (c->is_closing) {
    close_conn(c);
    return;
  }
  // Under walk_active a connection left waiting for input may have no turn
  // until the next sweep: its emptied small buffers go at once.
  if (kept != nullptr && release < CX_IO_SIZE && c->send.len == 0 && !c->is_write_wanted) {
    release = CX_IO_SIZE;
  }
  if (release > 0) release_empty_buffers(c, release);
  // Between the cycles that test every connection, the registration
  // follows each turn.
  if (kept != nullptr) cx_core::epoll_want(mgr, c, wish(c));
}

// Every connection is visited at least this often under walk_active.
constexpr uint64_t kSweepMs = 100;

// A cycle of walk_active between the sweeps: only the connections made
// since the last cycle, those woken and those the kernel reports ready
// have a turn. False when this cycle must visit them all.
bool poll_active(cx_mgr *mgr, int ms) {
  if (!cx_core::walking(mgr)) return false;
  cx_core::slot_store *kept = cx_core::epoll_store(mgr);
  uint64_t start = cx_millis();
  if (kept == nullptr || kept->swept_ms == 0 || start - kept->swept_ms >= kSweepMs ||
      start < kept->swept_ms) {
    return false;
  }
  // New connections are at the head of the list, with the highest ids.
  for (cx_connection *c = mgr->conns; c != nullptr && c->id > kept->seen_id; c = c->next) {
    cx_core::epoll_wake(mgr, c);
  }
  kept->seen_id = mgr->nextid;
  cx_core::io_slot *slots = nullptr;
  size_t n = 0;
  if (!cx_core::epoll_active(mgr, ms, &slots, &n)) return false;
  for (size_t i = 0; i < n; i++) {
    cx_connection *c = slots[i].c;
    c->is_readable = c->is_writable = 0;
    short events = wish(c);
    take_result(c, events == cx_core::kReadyNow ? events : POLLERR, slots[i].revents);
  }
  uint64_t now = cx_millis();
  cx_timer_poll(&mgr->timers, now);
  size_t release = release_limit(mgr, now);
  bool verbose = cx_core::log_enabled(CX_LL_VERBOSE, __FILE__);
  // Slots of connections closed meanwhile are never read: only the poll
  // loop destroys connections, each at the end of its own turn.
  for (size_t i = 0; i < n; i++) {
    prefetch_conn(slots, n, i);
    take_turn(mgr, slots[i].c, &now, release, verbose);
  }
  return true;
}

thread_local uint64_t s_cycle, s_cycles;

// Numbers the cycle for its length; a cycle run from inside another's
// handler has its own number, and the outer one's comes back after it.
struct cycle_guard {
  uint64_t outer = s_cycle;
  cycle_guard() { s_cycle = ++s_cycles; }
  ~cycle_guard() { s_cycle = outer; }
};

}  // namespace

uint64_t cx_core::cycle_id() { return s_cycle; }

extern "C" void cx_mgr_poll(cx_mgr *mgr, int ms) {
  cycle_guard cycle;
  if (poll_active(mgr, ms)) return;
  cycle_slots slots;
  cx_iotest(mgr, ms, &slots);
  if (slots.kept != nullptr) slots.kept->seen_id = mgr->nextid;
  uint64_t now = cx_millis();
  cx_timer_poll(&mgr->timers, now);
  size_t release = release_limit(mgr, now);
  if (mgr->walk_active && slots.kept != nullptr) {
    // The only visit of idle connections: large buffers go once a second.
    if (now / kLargePeriodMs != slots.kept->large_s) release = SIZE_MAX;
    slots.kept->large_s = now / kLargePeriodMs;
  }
  bool verbose = cx_core::log_enabled(CX_LL_VERBOSE, __FILE__);
  // Before the turns: one of them may ask for the next cycle to sweep too.
  if (slots.kept != nullptr) slots.kept->swept_ms = now;
  cx_connection *next;
  size_t turn = 0;
  for (cx_connection *c = mgr->conns; c != nullptr; c = next) {
    prefetch_conn(slots.v, slots.n, turn++);
    next = c->next;  // c may be destroyed at the end of its turn
    take_turn(mgr, c, &now, release, verbose);
  }
  if (slots.kept == nullptr) free(slots.v);
}

extern "C" bool cx_send(cx_connection *c, const void *buf, size_t len) {
  if (!c->is_udp) {
    cx_core::wake_if_walking(c);
    return cx_iobuf_add(&c->send, c->send.len, buf, len, CX_IO_SIZE) > 0;
  }
  long n = cx_sock_send(c, buf, len);
  log_transfer(c, n, errno);
  iolog(c, buf, n, false, false);
  return n > 0;
}

extern "C" void cx_connect_resolved(cx_connection *c) {
  int fd = cx_sock::open(c->rem.is_ip6 ? AF_INET6 : AF_INET,
                         c->is_udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  c->fd = as_fd(fd);
  c->is_resolving = 0;
  if (fd < 0) {
    cx_error(c, "socket(): %d", errno);
    return;
  }
  cx_core::wake_if_walking(c);
  if (c->is_udp) {  // datagrams go to rem with every send
    cx_call(c, CX_EV_RESOLVE, nullptr);
    cx_call(c, CX_EV_CONNECT, nullptr);
    return;
  }
  usa u;
  socklen_t len = tousa(&c->rem, &u);
  cx_set_non_blocking_mode(fd);
  setsockopts(fd);
  cx_call(c, CX_EV_RESOLVE, nullptr);
  if (c->rem.is_ip6) {
    char buf[50];
    CX_DEBUG(("%lu %p -> %s", c->id, c->fd, cx_straddr(&c->rem, buf, sizeof(buf))));
  } else {
    CX_DEBUG(("%lu %p -> %x:%hu", c->id, c->fd, cx_ntohl(c->rem.ip), cx_ntohs(c->rem.port)));
  }
  if (cx_sock::connect(fd, &u.sa, len) == 0) {
    cx_call(c, CX_EV_CONNECT, nullptr);
    return;
  }
  if (cx_sock_would_block()) CX_DEBUG(("%lu %p pending", c->id, c->fd));
  c->is_connecting = 1;
}

namespace {
// A manager that was not set up by cx_mgr_init gets the default.
int backlog_of(const cx_mgr *mgr) {
  return mgr != nullptr && mgr->listen_backlog > 0 ? mgr->listen_backlog : 3;
}
}  // namespace

extern "C" bool cx_open_listener(cx_connection *c, const char *url) {
  c->loc.port = cx_htons(cx_url_port(url));
  if (!cx_aton(cx_url_host(url), &c->loc)) {
    safe_url m = mask_url(url);
    CX_ERROR(("invalid listening URL: %.*s%s%s", m.head, url, m.mask, m.tail));
    errno = EINVAL;
    return false;
  }
  usa u;
  socklen_t len = tousa(&c->loc, &u);
  bool udp = cx_core::is_udp_url(url);
  int fd = cx_sock::open(c->loc.is_ip6 ? AF_INET6 : AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM,
                         udp ? IPPROTO_UDP : IPPROTO_TCP);
  int on = 1;
  const char *failed = nullptr;
  if (fd < 0) {
    failed = "socket";
  } else if (cx_sock::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    failed = "reuseaddr";
  } else if (cx_sock::bind(fd, &u.sa, len) != 0) {
    failed = "bind";
  } else if (!udp && cx_sock::listen(fd, backlog_of(c->mgr)) != 0) {
    failed = "listen";
  }
  if (failed != nullptr) {
    int err = errno;
    CX_ERROR(("%s: %d", failed, err));
    if (fd >= 0) cx_sock::close(fd);
    errno = err;  // the caller reports it too
    return false;
  }
  setlocaddr(fd, &c->loc);
  cx_set_non_blocking_mode(fd);
  c->fd = as_fd(fd);
  return true;
}

extern "C" int cx_mkpipe(cx_mgr *mgr, cx_event_handler_t fn, void *fn_data, bool udp) {
  usa sa;
  int sp[2];
  if (!cx_socketpair(sp, &sa, udp)) {
    CX_ERROR(("Cannot create socket pair"));
    return -1;
  }
  cx_connection *c = cx_wrapfd(mgr, sp[1], fn, fn_data);
  if (c == nullptr) {
    cx_sock::close(sp[0]);
    cx_sock::close(sp[1]);
    return -1;
  }
  tocxaddr(&sa, &c->rem);
  CX_DEBUG(("%lu %p pipe %lu", c->id, c->fd, (unsigned long) sp[0]));
  return sp[0];
}
