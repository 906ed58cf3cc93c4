// Restart, the system figures and the Wi-Fi start of the simulated device.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "velvo.h"
#include "velvo_port.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

extern "C" void velvo_port_restart(void) {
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

extern "C" unsigned long velvo_port_free_ram(void) {
  return (unsigned long) (rand() / 2147483647.0 * 5000) + 25000;  // 25000..30000
}

extern "C" const char *velvo_port_reset_reason(void) { return "unknown"; }

// The host's network is always up, so starting the station is the
// application's own function alone.
extern "C" void velvo_port_wifi_start(void (*fn)(const char *, const char *), const char *ssid,
                                      const char *pass) {
  if (fn != nullptr) fn(ssid, pass);
}
