// "devices" lists the devices with their state (online or not, firmware,
// uptime, when last seen); "wait" waits until devices are online.
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "bulk.h"
#include "command_util.h"
#include "commands.h"
#include "cx.h"
#include "interrupt.h"
#include "visible.h"
#include "wait_online.h"

namespace cloud {

int cmd_devices(int argc, char **argv) {
  Args a(argc, argv, 1, {"--state", "--sort"}, {"--json"});
  ApiClient api;
  std::string state = a.get("--state"), sort = a.get("--sort", "name"), err;
  if (!a.error().empty()) return usage_error("devices", a.error());
  if (a.positional().size() > 1) return usage_error("devices", "give at most one GLOB");
  if (state != "" && state != "online" && state != "offline") {
    return usage_error("devices", "--state is online or offline");
  }
  if (sort != "name" && sort != "state" && sort != "seen" && sort != "uptime" &&
      sort != "version") {
    return usage_error("devices", "--sort is one of name, state, seen, uptime, version");
  }
  if (!client_of(a, &api)) return 1;
  std::vector<DeviceRow> all, rows;
  if (!list_devices(api, &all, &err)) return failure("devices", err);
  for (DeviceRow &r : all) {
    if (!name_matches(a.pos(0), r.name)) continue;
    if (!state.empty() && r.online != (state == "online")) continue;
    rows.push_back(std::move(r));
  }
  std::stable_sort(rows.begin(), rows.end(), [&](const DeviceRow &x, const DeviceRow &y) {
    if (sort == "state" && x.online != y.online) return x.online;
    if (sort == "seen" && x.last_seen_ms != y.last_seen_ms) return x.last_seen_ms > y.last_seen_ms;
    if (sort == "uptime" && x.uptime != y.uptime) return x.uptime > y.uptime;
    if (sort == "version" && x.fw_version != y.fw_version) return x.fw_version < y.fw_version;
    return natural_less(x.name, y.name);
  });
  if (a.has("--json")) {  // the API's own objects, picked and sorted
    std::string list;
    for (const DeviceRow &r : rows) list += (list.empty() ? "" : ",") + r.json;
    printf("%s\n", json_visible("{\"devices\":[" + list + "]}").c_str());
    return 0;
  }
  printf("%-20s %-8s %-22s %-9s %-11s %s\n", "NAME", "STATE", "FIRMWARE", "UPTIME", "LAST SEEN",
         "ADDRESS");
  size_t online = 0;
  for (const DeviceRow &r : rows) {
    online += r.online;
    printf("%-20s %-8s %-22s %-9s %-11s %s\n", r.name.c_str(), r.online ? "online" : "offline",
           r.fw_version.empty() ? "-" : visible(r.fw_version).c_str(),
           r.uptime >= 0 ? duration_text(r.uptime).c_str() : "-", seen_text(r.last_seen_ms).c_str(),
           r.online ? r.address.c_str() : "");
  }
  if (rows.size() > 1) printf("(%zu devices, %zu online)\n", rows.size(), online);
  return 0;
}

int cmd_wait(int argc, char **argv) {
  Args a(argc, argv, 1, {"--timeout", "--seconds"}, {"--all"});
  ApiClient api;
  long seconds = 0;
  // --seconds: the older name of --timeout.
  a.number(a.has("--timeout") ? "--timeout" : "--seconds", 60, 1, 86400, &seconds);
  if (!a.error().empty()) return usage_error("wait", a.error());
  std::vector<std::string> pos = a.positional();
  if (a.has("--all")) pos.insert(pos.begin(), "*");
  if (pos.size() != 1) return usage_error("wait", "give DEVICE, a GLOB or --all");
  if (!client_of(a, &api)) return 1;
  std::vector<std::string> names;
  std::string err;
  catch_interrupt();
  // Devices listed meanwhile count too (a fleet started just before lists
  // its devices once it runs).
  uint64_t deadline = cx_millis() + (uint64_t) seconds * 1000;
  while (!bulk_targets(api, pos[0], false, &names, &err)) {
    bool none_yet = err.find("device matches") != std::string::npos;
    if (!none_yet || cx_millis() >= deadline || interrupted()) {
      return interrupted() ? kInterruptedStatus : failure("wait", err);
    }
    sleep_ms(250);
  }
  long left = (long) ((deadline - std::min(deadline, cx_millis()) + 999) / 1000);
  if (!wait_online(api, std::set<std::string>(names.begin(), names.end()), std::max(left, 1L),
                   nullptr, &err)) {
    return interrupted() ? kInterruptedStatus : failure("wait", err);
  }
  return 0;
}

}  // namespace cloud
