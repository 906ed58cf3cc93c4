// Network start of the simulated device: the host's network is always up,
// so starting the station is the application's own function alone.
#include "device.h"

namespace velvo {

void wifi_start(void (*fn)(const char *, const char *), const char *ssid,
                const char *pass) {
  if (fn != nullptr) fn(ssid, pass);
}

}  // namespace velvo
