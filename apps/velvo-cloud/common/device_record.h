// What the cloud knows of one device, the same record on both sides of the
// operator API: the server fills it from the device's link and from what
// the device said of itself ("Sys.GetInfo", asked whenever a link opens);
// the command line reads it back from "GET /api/devices".
#pragma once

#include <stdint.h>

#include <string>

namespace cloud {

struct DeviceRecord {
  std::string name;
  bool online = false;
  int64_t since_ms = 0;      // when the link opened
  std::string address;       // the device's address and port
  int64_t last_seen_ms = 0;  // last frame from the device, 0: none since the cloud started
  std::string fw_version;    // "" until the device told
  std::string app, id;
  long uptime = -1;          // seconds, while online and known; else -1
};

}  // namespace cloud
