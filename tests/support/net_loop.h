// Helpers for driving an event manager in tests.
#pragma once

#include "cx.h"

namespace vt {
// Runs poll cycles of step_ms until pred() holds or timeout_ms pass.
template <class Pred>
bool poll_until(cx_mgr *mgr, Pred pred, int timeout_ms = 5000, int step_ms = 5) {
  uint64_t end = cx_millis() + (uint64_t) timeout_ms;
  while (!pred()) {
    if (cx_millis() > end) return false;
    cx_mgr_poll(mgr, step_ms);
  }
  return true;
}
}  // namespace vt
