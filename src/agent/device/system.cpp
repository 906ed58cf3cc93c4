// Restart and the system figures of the simulated device.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "device.h"
#include "velvo.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace velvo {

void esp_restart() {
  // Under the agent lock no configuration update is half done; the agent
  // thread may still be inside a poll, so no exit handlers run.
  VelvoMutexLock();
  // Not fflush(nullptr): it takes every stream's lock, and a console thread
  // blocked reading standard input holds that one.
  fflush(stdout);
  fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips the leak check a sanitized build runs at exit. Here, with
  // the agent loop held between two polls, everything still in use is
  // reachable; a leak ends the process with the sanitizer's status.
  __lsan_do_leak_check();
#endif
  _exit(0);
}

unsigned long velvo_get_free_ram() {
  return (unsigned long) (rand() / 2147483647.0 * 5000) + 25000;
}

const char *get_reset_reason() { return "unknown"; }

}  // namespace velvo
