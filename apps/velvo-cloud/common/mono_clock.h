// Milliseconds of a clock that only moves forward, for time-outs: the wall
// clock (cx_millis) may be stepped back or forward, and a time-out measured
// on it would then close every link or none.
#pragma once

#include <stdint.h>
#include <time.h>

namespace cloud {

inline uint64_t mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t) ts.tv_sec * 1000 + (uint64_t) ts.tv_nsec / 1000000;
}

}  // namespace cloud
