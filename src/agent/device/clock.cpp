// The device clock: an offset against the host clock, so that a simulator
// never changes the machine's time unless asked to.
#include <sys/time.h>

#include <atomic>

#include "device.h"
#include "velvo.h"

namespace velvo {
namespace {

std::atomic<int> s_flags{0};
std::atomic<int64_t> s_offset_ms{0};  // device clock minus host clock
std::atomic<int64_t> s_start_ms{0};   // device time of record_start_time()

int64_t host_ms() { return (int64_t) cx_millis(); }

// Whole seconds of ms, rounded down also before the epoch.
int64_t floor_seconds(int64_t ms) { return ms >= 0 ? ms / 1000 : -((999 - ms) / 1000); }

int64_t device_time_ms() { return host_ms() + s_offset_ms.load(); }

}  // namespace

void device_clock_start(int flags) {
  s_flags = flags;
  s_offset_ms = (flags & VELVO_SIM_CLOCK_EPOCH) ? -host_ms() : 0;
}

time_t device_time() { return (time_t) floor_seconds(device_time_ms()); }

bool device_set_time(int64_t ms) {
  int64_t before = device_time_ms();
  if (s_flags & VELVO_SIM_CLOCK_SYSTEM) {
    int64_t sec = floor_seconds(ms);
    struct timeval tv = {(time_t) sec, (suseconds_t) ((ms - sec * 1000) * 1000)};
    if (settimeofday(&tv, nullptr) != 0) return false;
    s_offset_ms = 0;
  } else {
    s_offset_ms = ms - host_ms();
  }
  // The start moves with the clock, so that a first setting of a fresh
  // device's clock does not add decades to its uptime.
  s_start_ms += device_time_ms() - before;
  return true;
}

void record_start_time() { s_start_ms = device_time_ms(); }

unsigned long velvo_get_uptime() {
  int64_t up = device_time_ms() - s_start_ms.load();
  return up > 0 ? (unsigned long) (up / 1000) : 0;
}

}  // namespace velvo
