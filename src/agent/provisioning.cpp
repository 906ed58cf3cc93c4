// Network start of a device the agent brings online, and the provisioning
// endpoint offered while it runs as an access point.
#include "agent_internal.h"
#include "device/device.h"

namespace velvo {

void init_wifi(void (*fn)(const char *, const char *), const char *name, const char *pass) {
  record_start_time();
  wifi_start(fn, name, pass);
  s_VelvoState = name != nullptr ? VELVO_EVENT_NETWORK_CONNECTED : VELVO_EVENT_NETWORK_AP;
  VelvoTriggerEvent(s_VelvoState, nullptr);
  start_agent_thread();
}

// The endpoint's requests ("/GetKey", "/setup") are not served yet: the
// listener accepts connections and answers nothing.
void httpcb(cx_connection *, int, void *, void *) {}

}  // namespace velvo
