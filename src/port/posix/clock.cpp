// The device clock: an offset against the host clock, so that a simulator
// never changes the machine's time unless asked to.
#include <sys/time.h>

#include <atomic>

#include "velvo.h"
#include "velvo_port.h"

namespace {

std::atomic<int> s_flags{0};
std::atomic<int64_t> s_offset_ms{0};  // device clock minus host clock
std::atomic<int64_t> s_steps_ms{0};   // sum of the clock's settings, kept out of uptime

int64_t host_ms() { return (int64_t) cx_millis(); }

int64_t device_time_ms() { return host_ms() + s_offset_ms.load(); }

}  // namespace

extern "C" void velvo_port_clock_start(int flags) {
  s_flags = flags;
  s_offset_ms = (flags & VELVO_SIM_CLOCK_EPOCH) ? -host_ms() : 0;
}

extern "C" int64_t velvo_port_time_ms(void) { return device_time_ms(); }

extern "C" uint64_t velvo_port_millis(void) {
  int64_t ms = device_time_ms() - s_steps_ms.load();
  return ms > 0 ? (uint64_t) ms : 0;
}

extern "C" bool velvo_port_set_time(int64_t ms) {
  int64_t before = device_time_ms();
  if (s_flags & VELVO_SIM_CLOCK_SYSTEM) {
    // Whole seconds rounded down, also before the epoch.
    int64_t sec = ms >= 0 ? ms / 1000 : -((999 - ms) / 1000);
    struct timeval tv = {(time_t) sec, (suseconds_t) ((ms - sec * 1000) * 1000)};
    if (settimeofday(&tv, nullptr) != 0) return false;
    s_offset_ms = 0;
  } else {
    s_offset_ms = ms - host_ms();
  }
  // The step is kept out of the uptime clock, so that a first setting of a
  // fresh device's clock does not add decades to its uptime.
  s_steps_ms += device_time_ms() - before;
  return true;
}
