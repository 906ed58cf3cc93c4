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
#include <sys/socket.h>

#include <atomic>

#include "agent_internal.h"

namespace {

// The port's guard protects the two tickets; its wake-up is given when
// s_serving moves.
unsigned long s_next_ticket = 0;  // handed to the next arrival
unsigned long s_serving = 0;      // the ticket whose turn it is

// The holder. Other threads read it only to ask "is it me?", which only the
// holder itself can find true: it stores its id after taking the lock and
// clears it before letting go (no thread has the id 0).
std::atomic<uintptr_t> s_owner{0};
int s_depth = 0;  // the holder's nesting; passed on through the guard

std::atomic<int> s_wake_fd{-1};

void wake_loop() {
  int fd = s_wake_fd.load(std::memory_order_relaxed);
  // Never blocks: with the pipe full the loop is woken already.
  if (fd >= 0) (void) send(fd, "w", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

namespace velvo {

void set_lock_wake_fd(int fd) { s_wake_fd.store(fd, std::memory_order_relaxed); }

}  // namespace velvo

// Kept for the interface: the lock is static and needs no creation.
extern "C" void VelvoMutexInit(void) {}

extern "C" void VelvoMutexLock(void) {
  uintptr_t self = velvo_port_thread_id();
  if (s_owner.load(std::memory_order_relaxed) == self) {
    s_depth++;
    return;
  }
  velvo_port_guard_lock();
  unsigned long ticket = s_next_ticket++;
  if (ticket != s_serving) {
    wake_loop();
    while (ticket != s_serving) velvo_port_guard_wait();
  }
  velvo_port_guard_unlock();
  s_owner.store(self, std::memory_order_relaxed);
  s_depth = 1;
}

extern "C" void VelvoMutexUnlock(void) {
  if (--s_depth > 0) return;
  s_owner.store(0, std::memory_order_relaxed);
  velvo_port_guard_lock();
  s_serving++;
  velvo_port_guard_wake_all();
  velvo_port_guard_unlock();
}
