// The sub-commands that manage devices and talk to a running cloud:
// serve, add-device, remove-device, endpoints, devices, call, watch, events.
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "bulk.h"
#include "commands.h"
#include "cx.h"
#include "data_dir.h"
#include "device_list.h"
#include "json_util.h"
#include "secrets.h"
#include "server.h"
#include "tarn.h"
#include "visible.h"

namespace cloud {
namespace {

// Formats a time in milliseconds since the epoch as local time of day. The milliseconds are padded
// to three digits, so a remainder of 5 gives ".005".
std::string clock_text(int64_t ms, bool with_ms) {
  time_t t = (time_t) (ms / 1000);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof(buf), "%H:%M:%S", &tm);
  std::string s = buf;
  if (with_ms) {
    snprintf(buf, sizeof(buf), ".%03d", (int) (ms % 1000));
    s += buf;
  }
  return s;
}

// "45s", "12m 03s", "5h 07m", "3d 04h".
std::string duration_text(long s) {
  char buf[32];
  if (s < 60) {
    snprintf(buf, sizeof(buf), "%lds", s);
  } else if (s < 3600) {
    snprintf(buf, sizeof(buf), "%ldm %02lds", s / 60, s % 60);
  } else if (s < 86400) {
    snprintf(buf, sizeof(buf), "%ldh %02ldm", s / 3600, s % 3600 / 60);
  } else {
    snprintf(buf, sizeof(buf), "%ldd %02ldh", s / 86400, s % 86400 / 3600);
  }
  return buf;
}

std::string seen_text(int64_t seen_ms) {
  if (seen_ms <= 0) return "-";
  // Whole seconds, rounded down: an age of 1999 ms is still "now" and 2000 ms is "2s ago". A stamp
  // ahead of this clock gives a negative age and also reads "now".
  int64_t ago = ((int64_t) cx_millis() - seen_ms) / 1000;
  return ago < 2 ? "now" : duration_text((long) ago) + " ago";
}

void print_pretty(const std::string &json) {
  std::string safe = json_visible(json);
  char *out = nullptr;
  // When the formatter yields nothing, the text is printed as it stands, so output is not lost.
  // out starts as null, which free() accepts.
  if (tarn_pretty(safe.data(), (int) safe.size(), "  ", tarn_print_dynamic_buf, &out) > 0 &&
      out != nullptr) {
    printf("%s\n", out);
  } else {
    printf("%s\n", safe.c_str());
  }
  free(out);
}

// Prints one value: a string without its quotes, anything else as JSON.
void print_value(const std::string &json) {
  std::string s;
  // The quote is tested first, so numbers, objects and the like go straight to print_pretty. So
  // does a string that json_string cannot read.
  if (!json.empty() && json[0] == '"' && json_string(json, "$", &s)) {
    printf("%s\n", visible(s).c_str());
  } else {
    print_pretty(json);
  }
}

const char kNeedDir[] = "give --data-dir DIR (or set VELVO_CLOUD_DIR)";

}  // namespace

std::string data_dir_of(const Args &a) {
  // Presence decides, not content: an empty --data-dir still hides the environment variable, and
  // callers then see no directory.
  if (a.has("--data-dir")) return a.get("--data-dir");
  const char *env = getenv("VELVO_CLOUD_DIR");
  return env != nullptr ? env : "";
}

// Prints its own message on failure, so a command just returns 1 and does not call failure() as
// well.
bool client_of(const Args &a, ApiClient *api) {
  std::string dir = data_dir_of(a), err;
  // --api is enough without a data directory; open_client then gets an empty dir.
  if (dir.empty() && !a.has("--api")) {
    fprintf(stderr, "velvo-cloud: %s\n", kNeedDir);
    return false;
  }
  if (!open_client(dir, a.get("--api"), a.get("--token-file"), api, &err)) {
    fprintf(stderr, "velvo-cloud: %s\n", err.c_str());
    return false;
  }
  return true;
}

// Returns 2 where failure() returns 1, so a script can tell a wrong command line from a command
// that failed.
int usage_error(const char *command, const std::string &message) {
  fprintf(stderr, "velvo-cloud %s: %s (see velvo-cloud help %s)\n", command, message.c_str(),
          command);
  return 2;
}

int failure(const char *command, const std::string &message) {
  fprintf(stderr, "velvo-cloud %s: %s\n", command, message.c_str());
  return 1;
}

std::string event_line(const std::string &e) {
  double time_ms = 0;
  json_number(e, "$.time", &time_ms);
  // visible() is applied to the finished line further down, so the device name, method and
  // parameters all pass through it.
  std::string line = clock_text((int64_t) time_ms, true) + "  " + json_string(e, "$.device") + "  ";
  std::string kind = json_string(e, "$.event");
  // Only notifications carry a method and parameters worth showing; for other kinds the name of
  // the event ends the line.
  if (kind != "notification") return visible(line + kind);
  return visible(line + json_string(e, "$.method") + " " + json_raw(e, "$.params"));
}

bool name_matches(const std::string &glob, const std::string &name) {
  // The test for empty is needed because fnmatch matches an empty pattern with an empty name only.
  return glob.empty() || fnmatch(glob.c_str(), name.c_str(), 0) == 0;
}

int cmd_serve(int argc, char **argv) {
  Args a(argc, argv, 1,
         {"--listen", "--ws-port", "--api-port", "--sntp-port", "--cert-name", "--log-level",
          "--event-memory"},
         {});
  ServeOptions o;
  o.data_dir = data_dir_of(a);
  // The fields of ServeOptions hold the defaults, so each is passed back as the fallback for its
  // own option.
  o.listen = a.get("--listen", o.listen);
  o.cert_names = a.all("--cert-name");
  o.log_level = a.get("--log-level", o.log_level);
  // The chain stops at the first bad number, which leaves that option's message in error(). The
  // value of the whole expression is not used; the check below reads error() instead.
  a.number("--ws-port", o.ws_port, 0, 65535, &o.ws_port) &&
      a.number("--api-port", o.api_port, 0, 65535, &o.api_port) &&
      a.number("--sntp-port", o.sntp_port, 0, 65535, &o.sntp_port) &&
      a.number("--event-memory", o.event_memory_mib, 1, 65536, &o.event_memory_mib);
  if (!a.error().empty()) return usage_error("serve", a.error());
  if (!a.positional().empty()) return usage_error("serve", "unexpected " + a.pos(0));
  if (o.data_dir.empty()) return usage_error("serve", kNeedDir);
  return serve(o);
}

int cmd_add_device(int argc, char **argv) {
  Args a(argc, argv, 1, {"--password-file"}, {});
  std::string dir = data_dir_of(a), err;
  if (!a.error().empty()) return usage_error("add-device", a.error());
  if (a.positional().empty() || a.positional().size() > 2) {
    return usage_error("add-device", "give NAME [PASSWORD]");
  }
  if (dir.empty()) return usage_error("add-device", kNeedDir);
  std::string name = a.pos(0), password = a.pos(1), file = a.get("--password-file");
  // An empty PASSWORD word counts as none, so it too gets a generated password.
  bool generated = password.empty();
  if (generated) password = random_hex(16);
  DeviceList list(join(dir, kDevicesFile));
  // The directory is made before the list is written into it, so the first device can be added
  // where nothing exists yet.
  if (!make_dirs(dir, &err) || !list.add(name, password, &err)) {
    return failure("add-device", err);
  }
  // --password-file is written, not read. It receives the password whether that was given or
  // generated, followed by a newline.
  if (!file.empty() && !write_file(file, password + "\n", kSecretMode, &err)) {
    return failure("add-device", err);
  }
  // The password alone on standard output, so that scripts can take it.
  if (!file.empty()) {
    fprintf(stderr, "added device %s; its password is in %s\n", name.c_str(), file.c_str());
  } else {
    fprintf(stderr, "added device %s%s\n", name.c_str(),
            generated ? "; its password (shown only now):" : "");
    // A password given on the command line is not echoed; standard output then stays empty.
    if (generated) printf("%s\n", password.c_str());
  }
  return 0;
}

int cmd_remove_device(int argc, char **argv) {
  Args a(argc, argv, 1, {}, {});
  std::string dir = data_dir_of(a), err;
  if (!a.error().empty()) return usage_error("remove-device", a.error());
  if (a.positional().size() != 1) return usage_error("remove-device", "give NAME or a GLOB");
  if (dir.empty()) return usage_error("remove-device", kNeedDir);
  DeviceList list(join(dir, kDevicesFile));
  // A plain name is passed on as it is, without loading the list here; only a glob has to be
  // expanded first.
  std::vector<std::string> names = {a.pos(0)};
  if (is_glob(a.pos(0))) {  // a fleet's devices at once: 'sim*'
    if (!list.load(&err)) return failure("remove-device", err);
    names.clear();
    for (const DeviceEntry &e : list.entries()) {
      if (name_matches(a.pos(0), e.name)) names.push_back(e.name);
    }
    if (names.empty()) return failure("remove-device", "no device matches " + visible(a.pos(0)));
  }
  // All matches go in one call rather than one call per device.
  if (!list.remove(names, &err)) return failure("remove-device", err);
  if (names.size() == 1) {
    fprintf(stderr, "removed device %s\n", names[0].c_str());
  } else {
    fprintf(stderr, "removed %zu devices\n", names.size());
  }
  return 0;
}

int cmd_endpoints(int argc, char **argv) {
  Args a(argc, argv, 1, {"--wait"}, {});
  std::string dir = data_dir_of(a), text;
  Endpoints ep;
  long wait = 0;
  a.number("--wait", 0, 0, 3600, &wait);
  if (!a.error().empty()) return usage_error("endpoints", a.error());
  if (a.positional().size() > 1) return usage_error("endpoints", "give at most one KEY");
  std::string key = a.pos(0);
  // Checked before the wait below, so that a mistyped KEY fails at once and not after up to an
  // hour.
  if (!key.empty() && key != "api" && key != "device" && key != "sntp" && key != "ca") {
    return usage_error("endpoints", "KEY is one of api, device, sntp, ca");
  }
  if (dir.empty()) return usage_error("endpoints", kNeedDir);
  uint64_t deadline = cx_millis() + (uint64_t) wait * 1000;
  // The file is tried before the deadline is looked at, so --wait 0 still makes one attempt. Later
  // attempts follow about every 100 ms. A file that does not parse is retried like a missing one.
  while (!read_file(join(dir, kEndpointsFile), &text) || !parse_endpoints(text, &ep)) {
    if (cx_millis() >= deadline) {
      return failure("endpoints", "no cloud is serving " + dir +
                                      (wait > 0 ? " (waited " + std::to_string(wait) + " s)" : "") +
                                      "; start one with: velvo-cloud serve --data-dir " + dir);
    }
    struct timespec ts = {0, 100 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  if (key.empty()) {
    printf("%s", text.c_str());
  } else {
    // The last branch needs no test, as the check above leaves only "ca" for it.
    printf("%s\n", key == "api"      ? ep.api.c_str()
                   : key == "device" ? ep.device.c_str()
                   : key == "sntp"   ? ep.sntp.c_str()
                                     : ep.ca.c_str());
  }
  return 0;
}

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
    // With --state offline the right side is false, so online rows are skipped; with online it is
    // true and offline rows are skipped.
    if (!state.empty() && r.online != (state == "online")) continue;
    rows.push_back(std::move(r));
  }
  // Each sort key falls back to the name on a tie. Online devices, the latest seen and the longest
  // uptime come first; versions compare as plain text. Names that natural_less holds equal keep
  // the order of the API, as the sort is stable.
  std::stable_sort(rows.begin(), rows.end(), [&](const DeviceRow &x, const DeviceRow &y) {
    if (sort == "state" && x.online != y.online) return x.online;
    if (sort == "seen" && x.last_seen_ms != y.last_seen_ms) return x.last_seen_ms > y.last_seen_ms;
    if (sort == "uptime" && x.uptime != y.uptime) return x.uptime > y.uptime;
    if (sort == "version" && x.fw_version != y.fw_version) return x.fw_version < y.fw_version;
    return natural_less(x.name, y.name);
  });
  if (a.has("--json")) {  // the API's own objects, picked and sorted
    std::string list;
    // The comma goes before each object but the first, so no rows give an empty array.
    for (const DeviceRow &r : rows) list += (list.empty() ? "" : ",") + r.json;
    printf("%s\n", json_visible("{\"devices\":[" + list + "]}").c_str());
    return 0;
  }
  printf("%-20s %-8s %-22s %-9s %-11s %s\n", "NAME", "STATE", "FIRMWARE", "UPTIME", "LAST SEEN",
         "ADDRESS");
  size_t online = 0;
  for (const DeviceRow &r : rows) {
    online += r.online;
    // The strings made inside this call live until printf returns, which is what keeps their
    // c_str() pointers valid. A negative uptime is shown as "-".
    printf("%-20s %-8s %-22s %-9s %-11s %s\n", r.name.c_str(), r.online ? "online" : "offline",
           r.fw_version.empty() ? "-" : visible(r.fw_version).c_str(),
           r.uptime >= 0 ? duration_text(r.uptime).c_str() : "-", seen_text(r.last_seen_ms).c_str(),
           r.online ? r.address.c_str() : "");
  }
  if (rows.size() > 1) printf("(%zu devices, %zu online)\n", rows.size(), online);
  return 0;
}

// Handles one device itself and leaves a glob or --all to bulk_call, after the checks that both
// ways share.
int cmd_call(int argc, char **argv) {
  Args a(argc, argv, 1, {"--timeout", "--path", "--jobs"}, {"--all", "--online"});
  ApiClient api;
  long timeout = 0;
  a.number("--timeout", 15, 1, 300, &timeout);
  if (!a.error().empty()) return usage_error("call", a.error());
  bool all = a.has("--all");
  std::vector<std::string> pos = a.positional();
  // Puts a pattern where DEVICE would stand, so pos[1] is the method and pos[2] the parameters
  // with or without --all.
  if (all) pos.insert(pos.begin(), "*");
  if (pos.size() < 2 || pos.size() > 3) {
    return usage_error("call", all ? "give METHOD [PARAMS]" : "give DEVICE METHOD [PARAMS]");
  }
  std::string params = pos.size() > 2 ? pos[2] : "";
  // An empty result from json_compact means that the text could not be read as JSON. Checking here
  // reports the mistake before any client is opened.
  if (!params.empty() && json_compact(params).empty()) {
    return usage_error("call", "PARAMS is not valid JSON: " + params);
  }
  if (!client_of(a, &api)) return 1;
  std::string path = a.get("--path");
  if (all || is_glob(pos[0])) {
    return bulk_call(a, api, pos[0], pos[1], params, (int) timeout * 1000);
  }
  std::string result, err;
  if (!device_call(api, pos[0], pos[1], params, (int) timeout * 1000, &result, &err)) {
    return failure("call", err);
  }
  if (!path.empty()) {
    // An empty value means that nothing was found at the path; a JSON empty string still has its
    // two quotes and is printed.
    std::string value = json_raw(result, path.c_str());
    if (value.empty()) return failure("call", "the result has nothing at " + path);
    print_value(value);
  } else {
    print_pretty(result);
  }
  return 0;
}

// Follows events from the moment it starts until --count events are printed or --seconds have
// passed; without either option it runs on until a fetch fails.
int cmd_watch(int argc, char **argv) {
  Args a(argc, argv, 1, {"--method", "--count", "--seconds"}, {"--json"});
  ApiClient api;
  long count = 0, seconds = 0;
  // 0 lies outside both ranges, so it can stand for an option that was not given.
  a.number("--count", 0, 1, 1000000, &count) && a.number("--seconds", 0, 1, 86400 * 365, &seconds);
  if (!a.error().empty()) return usage_error("watch", a.error());
  if (a.positional().size() > 1) return usage_error("watch", "give at most one DEVICE");
  if (!client_of(a, &api)) return 1;
  std::string device = a.pos(0), method = a.get("--method"), err;
  std::vector<std::string> events;
  uint64_t next = 0;
  // The device is checked first, so an unknown name fails here rather than waiting for events. The
  // starting position is taken once, before the loop, and each fetch moves it on.
  if ((!device.empty() && !check_device(api, device, &err)) ||
      !events_from_now(api, &next, &err)) {
    return failure("watch", err);
  }
  uint64_t deadline = seconds > 0 ? cx_millis() + (uint64_t) seconds * 1000 : UINT64_MAX;
  long seen = 0;
  while (count == 0 || seen < count) {
    uint64_t now = cx_millis();
    if (now >= deadline) break;
    // Each wait is capped at 30 s, so 45 s left are spent as 30000 and then 15000 ms. The cap also
    // keeps the cast to int in range when the deadline is UINT64_MAX.
    int wait = (int) (deadline - now < 30000 ? deadline - now : 30000);
    if (!fetch_events(api, next, device, method, wait, 1000, &events, &next, &err)) {
      return failure("watch", err);
    }
    for (const std::string &e : events) {
      printf("%s\n", a.has("--json") ? json_visible(e).c_str() : event_line(e).c_str());
      // seen is raised only when there is a --count. A batch can hold more events than are still
      // wanted, so the rest of it is dropped.
      if (count > 0 && ++seen >= count) break;
    }
    // Flushed after each batch, so that a program reading from a pipe gets the events while the
    // watch goes on.
    fflush(stdout);
  }
  // Only the deadline leads here with too few events, and that is a failure. Without --count,
  // running out of time is a normal end.
  if (count > 0 && seen < count) {
    return failure("watch", std::to_string(seen) + " of " + std::to_string(count) + " events in " +
                                std::to_string(seconds) + " s");
  }
  return 0;
}

// Prints the events already kept, batch after batch, and ends at the first empty batch.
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
    // The wait of 0 asks for what is there now, unlike in cmd_watch. The loop relies on events
    // holding just the new batch and on next moving past it; otherwise it would repeat events and
    // not end.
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
