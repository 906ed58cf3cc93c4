// The agent lock: one recursive lock, because start-up and handlers inside
// the poll loop call public functions that lock again.
//
// It is handed over in arrival order (a ticket lock). A plain mutex is not
// enough: the agent thread releases it after each poll and takes it again
// at once, and a thread woken on another CPU almost never wins that race, so
// a public call could wait for tens of seconds. With tickets the loop queues
// behind every thread that was already waiting, and no caller can keep the
// loop out either.
//
// A thread that has to wait also wakes the agent loop (one byte on the
// loop's wake pipe), so the loop ends its poll wait early: a public call
// waits about one loop pass rather than up to the whole 50 ms, and what it
// queued for the cloud leaves in the next cycle.
#include <pthread.h>

#include <atomic>

#include "agent_internal.h"
#include "net/sockets.h"

namespace {

pthread_mutex_t s_guard = PTHREAD_MUTEX_INITIALIZER;  // guards the two tickets
pthread_cond_t s_turn = PTHREAD_COND_INITIALIZER;     // signalled when s_serving moves
unsigned long s_next_ticket = 0;                      // handed to the next arrival
unsigned long s_serving = 0;                          // the ticket whose turn it is

// The holder. Other threads read it only to ask "is it me?", which only the
// holder itself can find true: it stores its id after taking the lock and
// clears it before letting go. (glibc never gives a thread the id 0.)
std::atomic<pthread_t> s_owner{};
int s_depth = 0;  // the holder's nesting; passed on through s_guard

std::atomic<int> s_wake_fd{-1};

void wake_loop() {
  int fd = s_wake_fd.load(std::memory_order_relaxed);
  // Never blocks: with the pipe full the loop is woken already.
  if (fd >= 0) (void) cx_sock::send(fd, "w", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

namespace velvo {

void set_lock_wake_fd(int fd) { s_wake_fd.store(fd, std::memory_order_relaxed); }

}  // namespace velvo

// Kept for the interface: the lock is static and needs no creation.
extern "C" void VelvoMutexInit(void) {}

extern "C" void VelvoMutexLock(void) {
  pthread_t self = pthread_self();
  if (pthread_equal(s_owner.load(std::memory_order_relaxed), self)) {
    s_depth++;
    return;
  }
  pthread_mutex_lock(&s_guard);
  unsigned long ticket = s_next_ticket++;
  if (ticket != s_serving) {
    wake_loop();
    while (ticket != s_serving) pthread_cond_wait(&s_turn, &s_guard);
  }
  pthread_mutex_unlock(&s_guard);
  s_owner.store(self, std::memory_order_relaxed);
  s_depth = 1;
}

extern "C" void VelvoMutexUnlock(void) {
  if (--s_depth > 0) return;
  s_owner.store(pthread_t{}, std::memory_order_relaxed);
  pthread_mutex_lock(&s_guard);
  s_serving++;
  pthread_cond_broadcast(&s_turn);
  pthread_mutex_unlock(&s_guard);
}
