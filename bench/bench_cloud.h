// The development cloud started for a benchmark: its own data directory,
// devices listed with the password "bench-NAME-password", system-chosen
// ports, and where it serves as its endpoints file says.
#pragma once

#include <string>
#include <vector>

#include "bench_proc.h"

namespace bench {

struct Cloud {
  std::string dir, api, device_url, sntp, ca, token;
  Proc proc;
};

// Lists the devices in cloud->dir and starts the cloud pinned to cpus;
// false (with the reason on standard error) if it does not serve.
bool start_cloud(const std::string &cpus, const std::vector<std::string> &devices, Cloud *cloud);

}  // namespace bench
