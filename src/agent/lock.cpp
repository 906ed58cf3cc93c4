// The agent lock: one recursive mutex, created once, because start-up and
// handlers inside the poll loop call public functions that lock again.
#include <pthread.h>

#include "velvo.h"

namespace {

pthread_once_t s_once = PTHREAD_ONCE_INIT;
pthread_mutex_t s_mutex;

void create_mutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&s_mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

}  // namespace

extern "C" void VelvoMutexInit(void) { pthread_once(&s_once, create_mutex); }

extern "C" void VelvoMutexLock(void) {
  VelvoMutexInit();
  pthread_mutex_lock(&s_mutex);
}

extern "C" void VelvoMutexUnlock(void) { pthread_mutex_unlock(&s_mutex); }
