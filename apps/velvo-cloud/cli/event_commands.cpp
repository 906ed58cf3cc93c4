// "watch" follows the cloud's events as they come; "events" prints those
// it keeps. Both show one line per event, or its JSON with --json.
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "command_util.h"
#include "commands.h"
#include "cx.h"
#include "visible.h"

namespace cloud {

int cmd_watch(int argc, char **argv) {
  Args a(argc, argv, 1, {"--method", "--count", "--seconds"}, {"--json"});
  ApiClient api;
  long count = 0, seconds = 0;
  a.number("--count", 0, 1, 1000000, &count) && a.number("--seconds", 0, 1, 86400 * 365, &seconds);
  if (!a.error().empty()) return usage_error("watch", a.error());
  if (a.positional().size() > 1) return usage_error("watch", "give at most one DEVICE");
  if (!client_of(a, &api)) return 1;
  std::string device = a.pos(0), method = a.get("--method"), err;
  std::vector<std::string> events;
  uint64_t next = 0;
  if ((!device.empty() && !check_device(api, device, &err)) ||
      !events_from_now(api, &next, &err)) {
    return failure("watch", err);
  }
  uint64_t deadline = seconds > 0 ? cx_millis() + (uint64_t) seconds * 1000 : UINT64_MAX;
  long seen = 0;
  while (count == 0 || seen < count) {
    uint64_t now = cx_millis();
    if (now >= deadline) break;
    int wait = (int) (deadline - now < 30000 ? deadline - now : 30000);
    if (!fetch_events(api, next, device, method, wait, 1000, &events, &next, &err)) {
      return failure("watch", err);
    }
    for (const std::string &e : events) {
      printf("%s\n", a.has("--json") ? json_visible(e).c_str() : event_line(e).c_str());
      if (count > 0 && ++seen >= count) break;
    }
    fflush(stdout);
  }
  if (count > 0 && seen < count) {
    return failure("watch", std::to_string(seen) + " of " + std::to_string(count) + " events in " +
                                std::to_string(seconds) + " s");
  }
  return 0;
}

int cmd_events(int argc, char **argv) {
  Args a(argc, argv, 1, {"--method", "--since"}, {"--json"});
  ApiClient api;
  long since = 1;
  a.number("--since", 1, 1, 0x7fffffffffffffffL, &since);
  if (!a.error().empty()) return usage_error("events", a.error());
  if (a.positional().size() > 1) return usage_error("events", "give at most one DEVICE");
  if (!client_of(a, &api)) return 1;
  std::vector<std::string> events;
  uint64_t next = (uint64_t) since;
  std::string err;
  size_t shown = 0;
  do {
    if (!fetch_events(api, next, a.pos(0), a.get("--method"), 0, 1000, &events, &next, &err)) {
      return failure("events", err);
    }
    for (const std::string &e : events)
      printf("%s\n", a.has("--json") ? json_visible(e).c_str() : event_line(e).c_str());
    shown += events.size();
  } while (!events.empty());
  // Nothing kept for a name the cloud does not know: a typing error, most
  // likely (the events of a device removed since are still shown).
  if (shown == 0 && !a.pos(0).empty() && !check_device(api, a.pos(0), &err)) {
    return failure("events", err);
  }
  return 0;
}

}  // namespace cloud
