// The event registry: who is called, in which order, with which data.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../src/agent/agent_internal.h"
#include "velvo.h"

namespace {

// Log shared by the callbacks in the order they run. A test that triggers twice clears it in
// between, so each comparison sees one trigger's calls.
std::vector<std::string> calls;

// Tags are static in the tests because their addresses stay registered until the next SetUp, past
// the end of the test body.
struct Tag {
  const char *name;
};

void record(void *ev_data, void *userdata) {
  calls.push_back(std::string(static_cast<Tag *>(userdata)->name) + ":" +
                  (ev_data ? static_cast<const char *>(ev_data) : "null"));
}

class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    velvo::forget_event_handlers();
    calls.clear();
  }
};

TEST_F(Events, NoRegistrationsCallsNothing) {
  EXPECT_EQ(VelvoTriggerEvent(VELVO_EVENT_USER + 50, nullptr), 0);
  EXPECT_TRUE(calls.empty());
}

TEST_F(Events, NewestFirstEachWithItsOwnUserData) {
  static Tag first{"first"}, second{"second"}, other{"other"};
  VelvoRegisterEventHandler(VELVO_EVENT_CLOUD_CONNECTED, record, &first);
  // Registered between the other two to show that order and count are kept per event: the first
  // trigger returns 2, not 3.
  VelvoRegisterEventHandler(VELVO_EVENT_NETWORK_CONNECTED, record, &other);
  VelvoRegisterEventHandler(VELVO_EVENT_CLOUD_CONNECTED, record, &second);
  char data[] = "d";
  EXPECT_EQ(VelvoTriggerEvent(VELVO_EVENT_CLOUD_CONNECTED, data), 2);
  EXPECT_EQ(calls, (std::vector<std::string>{"second:d", "first:d"}));
  calls.clear();
  EXPECT_EQ(VelvoTriggerEvent(VELVO_EVENT_NETWORK_CONNECTED, nullptr), 1);
  EXPECT_EQ(calls, std::vector<std::string>{"other:null"});
}

TEST_F(Events, SameCallbackTwiceIsCalledTwice) {
  static Tag twice{"twice"};
  const int ev = VELVO_EVENT_USER + 1;
  VelvoRegisterEventHandler(ev, record, &twice);
  VelvoRegisterEventHandler(ev, record, &twice);
  EXPECT_EQ(VelvoTriggerEvent(ev, nullptr), 2);
  EXPECT_EQ(calls.size(), 2u);
}

// A callback may register and trigger (the lock is recursive); what it
// registers is first called at the next trigger.
void register_more(void *, void *userdata) {
  // Static, since it is called only after this function has returned.
  static Tag late{"late"};
  int ev = *static_cast<int *>(userdata);
  calls.push_back("registering");
  VelvoRegisterEventHandler(ev, record, &late);
  // Runs to its end before returning, so "nested:null" directly follows "registering".
  VelvoTriggerEvent(VELVO_EVENT_USER + 3, nullptr);
}

TEST_F(Events, RegistrationInsideCallbackWaitsForNextTrigger) {
  static int ev = VELVO_EVENT_USER + 2;
  static Tag nested{"nested"};
  VelvoRegisterEventHandler(VELVO_EVENT_USER + 3, record, &nested);
  VelvoRegisterEventHandler(ev, register_more, &ev);
  // Only register_more counts: neither late, added during this trigger, nor the nested trigger's
  // call raises the result.
  EXPECT_EQ(VelvoTriggerEvent(ev, nullptr), 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"registering", "nested:null"}));
  calls.clear();
  // The late added by the first trigger now runs ahead of register_more, which adds late once
  // more; that second one still waits, hence 2 and not 3.
  EXPECT_EQ(VelvoTriggerEvent(ev, nullptr), 2);
  EXPECT_EQ(calls.front(), "late:null");
}

}  // namespace
