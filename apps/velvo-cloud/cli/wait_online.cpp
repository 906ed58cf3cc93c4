// Waiting until devices are online: the listing looked at four times a
// second, the count of those online on a bar.
#include "wait_online.h"

#include <stdint.h>
#include <stdio.h>

#include <vector>

#include "command_util.h"
#include "cx.h"
#include "interrupt.h"
#include "progress.h"

namespace cloud {
namespace {

// How many of names are online now; false when the cloud does not answer.
bool count_online(const ApiClient &api, const std::set<std::string> &names, size_t *online,
                  std::string *err) {
  std::vector<DeviceRow> rows;
  if (!list_devices(api, &rows, err)) return false;
  *online = 0;
  for (const DeviceRow &r : rows) *online += r.online && names.count(r.name) != 0;
  return true;
}

}  // namespace

bool wait_online(const ApiClient &api, const std::set<std::string> &names, long seconds,
                 const std::function<void()> &reap, std::string *err) {
  Progress bar(names.size() == 1 ? "wait " + *names.begin() : "online", (long) names.size(), stderr,
               "devices");
  uint64_t deadline = seconds > 0 ? cx_millis() + (uint64_t) seconds * 1000 : UINT64_MAX;
  size_t online = 0;
  while (count_online(api, names, &online, err)) {
    bar.bytes((long) online);
    if (online == names.size()) {
      bar.finish();
      return true;
    }
    if (interrupted() || cx_millis() >= deadline) {
      *err = interrupted() ? "interrupted"
                           : std::to_string(names.size() - online) + " of " +
                                 std::to_string(names.size()) + " not online after " +
                                 std::to_string(seconds) + " s";
      bar.finish(*err);
      return false;
    }
    if (reap) reap();
    sleep_ms(250);
  }
  bar.finish("failed: " + *err);
  return false;
}

}  // namespace cloud
