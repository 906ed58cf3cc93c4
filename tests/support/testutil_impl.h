/*
 * Polls a condition, sleeping between checks, until it holds or time runs out.
 */
#pragma once
#include <time.h>

namespace vt {
template <class Pred>
bool wait_until(Pred pred, int timeout_ms, int step_ms) {
  for (int waited = 0;; waited += step_ms) {
    if (pred()) return true;
    // Tested after pred, so a zero timeout still polls once.
    if (waited >= timeout_ms) return false;
    struct timespec ts = {step_ms / 1000, (step_ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
  }
}
}  // namespace vt
