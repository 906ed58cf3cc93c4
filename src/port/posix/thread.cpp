// Threads, sleeping and the agent lock's guard on POSIX threads.
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include "velvo_port.h"

namespace {

pthread_mutex_t s_guard = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t s_wake = PTHREAD_COND_INITIALIZER;

struct start {
  void (*fn)(void *);
  void *arg;
};

void *run(void *p) {
  start s = *static_cast<start *>(p);
  free(p);
  s.fn(s.arg);
  return nullptr;
}

}  // namespace

extern "C" bool velvo_port_thread_start(void (*fn)(void *), void *arg, size_t stack_size) {
  start *s = static_cast<start *>(malloc(sizeof(start)));
  if (s == nullptr) return false;
  *s = {fn, arg};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The host's default stack is far larger than what the agent asks for
  // and is kept: sanitizer builds need more than a board would.
  size_t have = 0;
  if (pthread_attr_getstacksize(&attr, &have) == 0 && have < stack_size) {
    pthread_attr_setstacksize(&attr, stack_size);
  }
  pthread_t thread;
  bool ok = pthread_create(&thread, &attr, run, s) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) free(s);
  return ok;
}

// glibc never gives a thread the id 0.
extern "C" uintptr_t velvo_port_thread_id(void) { return (uintptr_t) pthread_self(); }

extern "C" void velvo_port_sleep_ms(uint32_t ms) {
  struct timespec ts = {(time_t) (ms / 1000), (long) (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

extern "C" void velvo_port_guard_lock(void) { pthread_mutex_lock(&s_guard); }
extern "C" void velvo_port_guard_unlock(void) { pthread_mutex_unlock(&s_guard); }
extern "C" void velvo_port_guard_wait(void) { pthread_cond_wait(&s_wake, &s_guard); }
extern "C" void velvo_port_guard_wake_all(void) { pthread_cond_broadcast(&s_wake); }
