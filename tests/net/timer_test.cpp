// Timer engine driven with chosen times, plus the manager's use of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cx.h"

namespace {

struct Fired {
  std::vector<uint64_t> at;
  uint64_t now = 0;
};

void record(void *arg) {
  Fired *f = static_cast<Fired *>(arg);
  f->at.push_back(f->now);
}

TEST(Timer, FiresOnItsGrid) {
  struct Case {
    const char *what;
    unsigned flags;
    std::vector<uint64_t> polls, fires;
  } cases[] = {
      {"repeat, run now", CX_TIMER_REPEAT | CX_TIMER_RUN_NOW,
       {10000, 10500, 11000, 11999, 12000}, {10000, 11000, 12000}},
      {"repeat", CX_TIMER_REPEAT, {10000, 10999, 11000, 12000}, {11000, 12000}},
      {"one-shot", 0, {10000, 11000, 12000, 13000}, {11000}},
      {"one-shot, run now", CX_TIMER_RUN_NOW, {10000, 11000, 12000}, {10000}},
      // Late polls within a period keep the grid of the first expiry.
      {"uneven polls", CX_TIMER_REPEAT, {10000, 11300, 12100, 13000}, {11300, 12100, 13000}},
      // After a gap of several periods: one firing, then one period later.
      {"polls stop", CX_TIMER_REPEAT, {10000, 11000, 15500, 16000, 16500}, {11000, 15500, 16500}},
      // A step back restarts the schedule from the new time.
      {"clock steps back", CX_TIMER_REPEAT, {10000, 11000, 5000, 5999, 6000}, {11000, 6000}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Fired f;
    cx_timer t, *head = nullptr;
    cx_timer_init(&head, &t, 1000, k.flags, record, &f);
    for (uint64_t now : k.polls) {
      f.now = now;
      cx_timer_poll(&head, now);
    }
    EXPECT_EQ(f.at, k.fires);
    EXPECT_EQ(head, &t);  // fired or not, the timer stays listed
    EXPECT_EQ(t.flags & CX_TIMER_CALLED, k.fires.empty() ? 0u : (unsigned) CX_TIMER_CALLED);
  }
}

struct SelfRemoving {
  cx_timer **head;
  cx_timer *self;
  int calls = 0;
};

void remove_self(void *arg) {
  SelfRemoving *s = static_cast<SelfRemoving *>(arg);
  s->calls++;
  cx_timer_free(s->head, s->self);
}

TEST(Timer, CallbackMayUnlinkItsOwnTimer) {
  cx_timer a, b, c, *head = nullptr;
  Fired fa, fc;
  SelfRemoving sb{&head, &b};
  cx_timer_init(&head, &c, 10, CX_TIMER_REPEAT | CX_TIMER_RUN_NOW, record, &fc);
  cx_timer_init(&head, &b, 10, CX_TIMER_REPEAT | CX_TIMER_RUN_NOW, remove_self, &sb);
  cx_timer_init(&head, &a, 10, CX_TIMER_REPEAT | CX_TIMER_RUN_NOW, record, &fa);
  for (uint64_t now = 100; now <= 130; now += 10) {
    fa.now = fc.now = now;
    cx_timer_poll(&head, now);
  }
  EXPECT_EQ(sb.calls, 1);
  EXPECT_EQ(fa.at, (std::vector<uint64_t>{100, 110, 120, 130}));
  EXPECT_EQ(fc.at, fa.at);  // the timer behind the removed one still ran
  ASSERT_EQ(head, &a);
  EXPECT_EQ(a.next, &c);
  EXPECT_EQ(c.next, nullptr);
  cx_timer_free(&head, &b);  // not listed any more: nothing happens
  EXPECT_EQ(a.next, &c);
}

void count_call(void *arg) { ++*static_cast<int *>(arg); }

TEST(Timer, IdlePollWaitsAndRunsTimers) {
  cx_mgr mgr;
  cx_mgr_init(&mgr);
  int calls = 0;
  cx_timer *t = cx_timer_add(&mgr, 60000, CX_TIMER_REPEAT | CX_TIMER_RUN_NOW, count_call, &calls);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(mgr.timers, t);
  uint64_t start = cx_millis();
  cx_mgr_poll(&mgr, 50);
  uint64_t took = cx_millis() - start;
  EXPECT_GE(took, 45u);
  EXPECT_LT(took, 1000u);
  EXPECT_EQ(calls, 1);
  cx_mgr_free(&mgr);  // releases the timer record
  EXPECT_EQ(mgr.timers, nullptr);
}

}  // namespace
