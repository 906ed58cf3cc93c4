// What a device program learns from its event handlers: a firmware
// update's start, its chunks and its end, and a cloud link that went down.
// The agent runs in this process, linked to a test cloud over TLS.
#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_cloud.h"
#include "velvo.h"

namespace {

std::mutex mu;
std::vector<std::string> seen;  // one line per event, as the handlers saw it

void on_update(void *ev_data, void *userdata) {
  const velvo_ota_event *e = static_cast<const velvo_ota_event *>(ev_data);
  char line[128];
  snprintf(line, sizeof(line), "%s %d/%d %d%% ok=%d", static_cast<const char *>(userdata),
           (int) e->written, (int) e->size, e->percent, e->ok);
  std::lock_guard<std::mutex> lock(mu);
  seen.push_back(line);
}

void on_lost(void *ev_data, void *) {
  std::lock_guard<std::mutex> lock(mu);
  seen.push_back(std::string("lost: ") + static_cast<const char *>(ev_data) +
                 " state=" + std::to_string(VelvoGetState()));
}

std::vector<std::string> take() {
  std::lock_guard<std::mutex> lock(mu);
  std::vector<std::string> out;
  out.swap(seen);
  return out;
}

TEST(DeviceEvents, UpdatesAndALostLinkReachTheProgramsHandlers) {
  VT_REQUIRE_PROGRAM("openssl");
  vt::AgentInProcess agent;
  vt::TestCloud &cloud = agent.cloud;
  static char begin[] = "begin", write[] = "write", end[] = "end";
  VelvoRegisterEventHandler(VELVO_EVENT_OTA_BEGIN, on_update, begin);
  VelvoRegisterEventHandler(VELVO_EVENT_OTA_WRITE, on_update, write);
  VelvoRegisterEventHandler(VELVO_EVENT_OTA_END, on_update, end);
  VelvoRegisterEventHandler(VELVO_EVENT_NETWORK_LOST, on_lost, nullptr);

  VelvoSimSetFlashDelay(0);
  ASSERT_TRUE(agent.link("events_test"));

  // An image of 6 bytes in two chunks ("AAAA": 3 zero bytes each), with
  // its SHA-256; then one whose SHA-256 does not match.
  const std::string zeros6 = "b0f66adc83641586656866813fd9dd0b8ebb63796075661ba45d1aa8089e1d44";
  const struct {
    std::string sha256;
    const char *end;
  } updates[] = {{zeros6, "end 6/6 100% ok=1"}, {std::string(64, 'e'), "end 6/6 100% ok=0"}};
  for (const auto &u : updates) {
    SCOPED_TRACE(u.end);
    cloud.call("OTA.Begin", "{\"size\":6,\"sha256\":\"" + u.sha256 + "\"}");
    cloud.call("OTA.Write", "{\"data\":\"AAAA\"}");
    cloud.call("OTA.Write", "{\"data\":\"AAAA\"}");
    cloud.call("OTA.End");
    EXPECT_EQ(take(), (std::vector<std::string>{"begin 0/6 0% ok=0", "write 3/6 50% ok=0",
                                                "write 6/6 100% ok=0", u.end}));
  }
  // OTA.End with nothing in progress ends nothing.
  cloud.call("OTA.End");
  EXPECT_EQ(take(), std::vector<std::string>());

  // The link goes down: the reason, with the state already back to
  // "network up, no link".
  cloud.close_link();
  ASSERT_TRUE(cloud.wait_unlinked());
  ASSERT_TRUE(vt::wait_until([] { return VelvoGetState() == VELVO_EVENT_NETWORK_CONNECTED; }));
  EXPECT_EQ(take(), std::vector<std::string>{"lost: the cloud closed the link state=2"});
}

}  // namespace
