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

using velvo::s_agent;

namespace {

void wake_loop() {
  int fd = s_agent.lock.wake_fd.load(std::memory_order_relaxed);
  // Never blocks: with the pipe full the loop is woken already.
  if (fd >= 0) (void) send(fd, "w", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

namespace velvo {

void set_lock_wake_fd(int fd) { s_agent.lock.wake_fd.store(fd, std::memory_order_relaxed); }

}  // namespace velvo

// Kept for the interface: the lock needs no creation.
extern "C" void VelvoMutexInit(void) {}

extern "C" void VelvoMutexLock(void) {
  uintptr_t self = velvo_port_thread_id();
  if (s_agent.lock.owner.load(std::memory_order_relaxed) == self) {
    s_agent.lock.depth++;
    return;
  }
  velvo_port_guard_lock();
  unsigned long ticket = s_agent.lock.next_ticket++;
  if (ticket != s_agent.lock.serving) {
    wake_loop();
    while (ticket != s_agent.lock.serving) velvo_port_guard_wait();
  }
  velvo_port_guard_unlock();
  s_agent.lock.owner.store(self, std::memory_order_relaxed);
  s_agent.lock.depth = 1;
}

extern "C" void VelvoMutexUnlock(void) {
  if (--s_agent.lock.depth > 0) return;
  s_agent.lock.owner.store(0, std::memory_order_relaxed);
  velvo_port_guard_lock();
  s_agent.lock.serving++;
  velvo_port_guard_wake_all();
  velvo_port_guard_unlock();
}
