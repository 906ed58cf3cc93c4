// Timer engine: a singly linked list of timers driven by the caller's clock.
// Firings stay on a fixed grid of the period, except after long gaps or a
// clock step back, where the grid restarts from the current time.
#include <stdlib.h>

#include "cx.h"

extern "C" void cx_timer_init(cx_timer **head, cx_timer *t, uint64_t ms, unsigned flags,
                              void (*fn)(void *), void *arg) {
  t->period_ms = ms;
  t->prev_ms = 0;
  t->expire = 0;
  t->flags = flags;
  t->fn = fn;
  t->arg = arg;
  t->next = *head;
  *head = t;
}

extern "C" cx_timer *cx_timer_add(cx_mgr *mgr, uint64_t ms, unsigned flags, void (*fn)(void *),
                                  void *arg) {
  cx_timer *t = static_cast<cx_timer *>(calloc(1, sizeof(*t)));
  if (t == nullptr) {
    CX_ERROR(("OOM"));
    return nullptr;
  }
  cx_timer_init(&mgr->timers, t, ms, flags, fn, arg);
  return t;
}

extern "C" void cx_timer_free(cx_timer **head, cx_timer *t) {
  for (cx_timer **p = head; *p != nullptr; p = &(*p)->next) {
    if (*p == t) {
      *p = t->next;
      return;
    }
  }
}

extern "C" void cx_timer_poll(cx_timer **head, uint64_t now) {
  cx_timer *next;
  for (cx_timer *t = *head; t != nullptr; t = next) {
    next = t->next;  // the callback may unlink t
    if (now < t->prev_ms) t->expire = 0;
    t->prev_ms = now;
    bool called = (t->flags & CX_TIMER_CALLED) != 0;
    if (t->expire == 0 && !((t->flags & CX_TIMER_RUN_NOW) && !called)) {
      t->expire = now + t->period_ms;
    }
    if (now < t->expire) continue;
    if (((t->flags & CX_TIMER_REPEAT) || !called) && t->fn != nullptr) t->fn(t->arg);
    t->flags |= CX_TIMER_CALLED;
    if (now - t->expire > t->period_ms) {
      t->expire = now + t->period_ms;
    } else {
      t->expire += t->period_ms;
    }
  }
}
