// The sub-commands that manage devices and talk to a running cloud:
// serve, add-device, remove-device, endpoints, devices, call, watch, events.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <vector>

#include "commands.h"
#include "cx.h"
#include "data_dir.h"
#include "device_list.h"
#include "json_util.h"
#include "secrets.h"
#include "server.h"
#include "tarn.h"

namespace cloud {
namespace {

#define CLIENT_OPTIONS "--data-dir", "--api"

// The local time of day, without the date, of a time in ms since the epoch. 61500 ms gives the
// clock time of second 61, and with_ms adds ".500".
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

void print_pretty(const std::string &json) {
  char *out = nullptr;
  if (tarn_pretty(json.data(), (int) json.size(), "  ", tarn_print_dynamic_buf, &out) > 0 &&
      out != nullptr) {
    printf("%s\n", out);
  } else {
    printf("%s\n", json.c_str());
  }
  free(out);
}

// Prints one value: a string without its quotes, anything else as JSON.
void print_value(const std::string &json) {
  std::string s;
  if (!json.empty() && json[0] == '"' && json_string(json, "$", &s)) {
    printf("%s\n", s.c_str());
  } else {
    print_pretty(json);
  }
}

}  // namespace

// The option wins over the environment, even when its value is empty. An empty result means that
// neither gave a directory, and the callers report that in their own way.
std::string data_dir_of(const Args &a) {
  if (a.has("--data-dir")) return a.get("--data-dir");
  const char *env = getenv("VELVO_CLOUD_DIR");
  return env != nullptr ? env : "";
}

bool client_of(const Args &a, ApiClient *api) {
  std::string dir = data_dir_of(a), err;
  if (dir.empty() && !a.has("--api")) {
    fprintf(stderr, "velvo-cloud: give --data-dir DIR (or set VELVO_CLOUD_DIR)\n");
    return false;
  }
  if (!open_client(dir, a.get("--api"), api, &err)) {
    fprintf(stderr, "velvo-cloud: %s\n", err.c_str());
    return false;
  }
  return true;
}

int usage_error(const char *command, const std::string &message) {
  fprintf(stderr, "velvo-cloud %s: %s (see velvo-cloud --help)\n", command, message.c_str());
  return 2;
}

std::string event_line(const std::string &e) {
  double time_ms = 0;
  json_number(e, "$.time", &time_ms);
  std::string line = clock_text((int64_t) time_ms, true) + "  " + json_string(e, "$.device") + "  ";
  std::string kind = json_string(e, "$.event");
  if (kind != "notification") return line + kind;
  return line + json_string(e, "$.method") + " " + json_raw(e, "$.params");
}

int cmd_serve(int argc, char **argv) {
  Args a(argc, argv, 1,
         {"--data-dir", "--listen", "--ws-port", "--api-port", "--sntp-port", "--cert-name",
          "--log-level", "--event-memory"},
         {});
  ServeOptions o;
  o.data_dir = data_dir_of(a);
  o.listen = a.get("--listen", o.listen);
  o.cert_names = a.all("--cert-name");
  o.log_level = a.get("--log-level", o.log_level);
  a.number("--ws-port", o.ws_port, 0, 65535, &o.ws_port) &&
      a.number("--api-port", o.api_port, 0, 65535, &o.api_port) &&
      a.number("--sntp-port", o.sntp_port, 0, 65535, &o.sntp_port) &&
      a.number("--event-memory", o.event_memory_mib, 1, 65536, &o.event_memory_mib);
  if (!a.error().empty()) return usage_error("serve", a.error());
  if (!a.positional().empty()) return usage_error("serve", "unexpected " + a.pos(0));
  if (o.data_dir.empty())
    return usage_error("serve", "give --data-dir DIR (or set VELVO_CLOUD_DIR)");
  return serve(o);
}

int cmd_add_device(int argc, char **argv) {
  Args a(argc, argv, 1, {"--data-dir"}, {});
  std::string dir = data_dir_of(a), err;
  if (!a.error().empty()) return usage_error("add-device", a.error());
  if (a.positional().empty() || a.positional().size() > 2) {
    return usage_error("add-device", "give NAME [PASSWORD]");
  }
  if (dir.empty()) return usage_error("add-device", "give --data-dir DIR (or set VELVO_CLOUD_DIR)");
  std::string name = a.pos(0), password = a.pos(1);
  bool generated = password.empty();
  if (generated) password = random_hex(16);
  DeviceList list(join(dir, kDevicesFile));
  if (!make_dirs(dir, &err) || !list.add(name, password, &err)) {
    fprintf(stderr, "velvo-cloud add-device: %s\n", err.c_str());
    return 1;
  }
  // The password alone on standard output, so that scripts can take it.
  fprintf(stderr, "added device %s%s\n", name.c_str(),
          generated ? "; its password (shown only now):" : "");
  if (generated) printf("%s\n", password.c_str());
  return 0;
}

int cmd_remove_device(int argc, char **argv) {
  Args a(argc, argv, 1, {"--data-dir"}, {});
  std::string dir = data_dir_of(a), err;
  if (!a.error().empty()) return usage_error("remove-device", a.error());
  if (a.positional().size() != 1) return usage_error("remove-device", "give NAME");
  if (dir.empty())
    return usage_error("remove-device", "give --data-dir DIR (or set VELVO_CLOUD_DIR)");
  DeviceList list(join(dir, kDevicesFile));
  if (!list.remove(a.pos(0), &err)) {
    fprintf(stderr, "velvo-cloud remove-device: %s\n", err.c_str());
    return 1;
  }
  fprintf(stderr, "removed device %s\n", a.pos(0).c_str());
  return 0;
}

int cmd_endpoints(int argc, char **argv) {
  Args a(argc, argv, 1, {"--data-dir"}, {});
  std::string dir = data_dir_of(a), text;
  Endpoints ep;
  if (!a.error().empty()) return usage_error("endpoints", a.error());
  if (a.positional().size() > 1) return usage_error("endpoints", "give at most one KEY");
  if (dir.empty())
    return usage_error("endpoints", "give --data-dir DIR (or set VELVO_CLOUD_DIR)");
  if (!read_file(join(dir, kEndpointsFile), &text) || !parse_endpoints(text, &ep)) {
    fprintf(stderr, "velvo-cloud: no cloud is serving %s\n", dir.c_str());
    return 1;
  }
  std::string key = a.pos(0);
  if (key.empty()) {
    printf("%s", text.c_str());
  } else if (key == "api" || key == "device" || key == "sntp" || key == "ca") {
    printf("%s\n", key == "api"      ? ep.api.c_str()
                   : key == "device" ? ep.device.c_str()
                   : key == "sntp"   ? ep.sntp.c_str()
                                     : ep.ca.c_str());
  } else {
    return usage_error("endpoints", "KEY is one of api, device, sntp, ca");
  }
  return 0;
}

int cmd_devices(int argc, char **argv) {
  Args a(argc, argv, 1, {CLIENT_OPTIONS}, {"--json"});
  ApiClient api;
  if (!a.error().empty()) return usage_error("devices", a.error());
  if (!a.positional().empty()) return usage_error("devices", "unexpected " + a.pos(0));
  if (!client_of(a, &api)) return 1;
  ApiReply r = api.get("/api/devices");
  if (r.status != 200) {
    fprintf(stderr, "velvo-cloud devices: %s\n", describe_failure(r).c_str());
    return 1;
  }
  if (a.has("--json")) {
    printf("%s", r.body.c_str());
    return 0;
  }
  const char *p = nullptr;
  int len = 0, off = 0, voff = 0, vlen = 0;
  tarn_find(r.body.data(), (int) r.body.size(), "$.devices", &p, &len);
  printf("%-20s %-8s %-9s %s\n", "NAME", "STATE", "SINCE", "ADDRESS");
  while (p != nullptr &&
         (off = tarn_next(p, len, off, nullptr, nullptr, &voff, &vlen, nullptr)) > 0) {
    std::string d(p + voff, (size_t) vlen);
    int online = 0;
    double since = 0;
    tarn_get_bool(d.data(), (int) d.size(), "$.online", &online);
    json_number(d, "$.since", &since);
    printf("%-20s %-8s %-9s %s\n", json_string(d, "$.name").c_str(), online ? "online" : "offline",
           online ? clock_text((int64_t) since, false).c_str() : "",
           json_string(d, "$.address").c_str());
  }
  return 0;
}

int cmd_call(int argc, char **argv) {
  Args a(argc, argv, 1, {CLIENT_OPTIONS, "--timeout", "--path"}, {});
  ApiClient api;
  long timeout = 0;
  a.number("--timeout", 15, 1, 300, &timeout);
  if (!a.error().empty()) return usage_error("call", a.error());
  if (a.positional().size() < 2 || a.positional().size() > 3) {
    return usage_error("call", "give DEVICE METHOD [PARAMS]");
  }
  std::string params = a.pos(2);
  if (!params.empty() && json_compact(params).empty()) {
    return usage_error("call", "PARAMS is not valid JSON: " + params);
  }
  if (!client_of(a, &api)) return 1;
  std::string result, err;
  if (!device_call(api, a.pos(0), a.pos(1), params, (int) timeout * 1000, &result, &err)) {
    fprintf(stderr, "velvo-cloud call: %s\n", err.c_str());
    return 1;
  }
  if (a.has("--path")) {
    std::string path = a.get("--path");
    std::string value = json_raw(result, path.c_str());
    if (value.empty()) {
      fprintf(stderr, "velvo-cloud call: the result has nothing at %s\n", path.c_str());
      return 1;
    }
    print_value(value);
  } else {
    print_pretty(result);
  }
  return 0;
}

int cmd_watch(int argc, char **argv) {
  Args a(argc, argv, 1, {CLIENT_OPTIONS, "--method", "--count", "--seconds"}, {"--json"});
  ApiClient api;
  long count = 0, seconds = 0;
  a.number("--count", 0, 1, 1000000, &count) && a.number("--seconds", 0, 1, 86400 * 365, &seconds);
  if (!a.error().empty()) return usage_error("watch", a.error());
  if (a.positional().size() > 1) return usage_error("watch", "give at most one DEVICE");
  if (!client_of(a, &api)) return 1;
  std::string device = a.pos(0), method = a.get("--method"), err;
  std::vector<std::string> events;
  uint64_t next = 0;
  if (!events_from_now(api, &next, &err)) {
    fprintf(stderr, "velvo-cloud watch: %s\n", err.c_str());
    return 1;
  }
  uint64_t deadline = seconds > 0 ? cx_millis() + (uint64_t) seconds * 1000 : UINT64_MAX;
  long seen = 0;
  while (count == 0 || seen < count) {
    uint64_t now = cx_millis();
    if (now >= deadline) break;
    int wait = (int) (deadline - now < 30000 ? deadline - now : 30000);
    if (!fetch_events(api, next, device, method, wait, 1000, &events, &next, &err)) {
      fprintf(stderr, "velvo-cloud watch: %s\n", err.c_str());
      return 1;
    }
    for (const std::string &e : events) {
      printf("%s\n", a.has("--json") ? e.c_str() : event_line(e).c_str());
      if (count > 0 && ++seen >= count) break;
    }
    fflush(stdout);
  }
  if (count > 0 && seen < count) {
    fprintf(stderr, "velvo-cloud watch: %ld of %ld events in %ld s\n", seen, count, seconds);
    return 1;
  }
  return 0;
}

int cmd_events(int argc, char **argv) {
  Args a(argc, argv, 1, {CLIENT_OPTIONS, "--method", "--since"}, {"--json"});
  ApiClient api;
  long since = 1;
  a.number("--since", 1, 1, 0x7fffffffffffffffL, &since);
  if (!a.error().empty()) return usage_error("events", a.error());
  if (a.positional().size() > 1) return usage_error("events", "give at most one DEVICE");
  if (!client_of(a, &api)) return 1;
  std::vector<std::string> events;
  uint64_t next = (uint64_t) since;
  std::string err;
  do {
    if (!fetch_events(api, next, a.pos(0), a.get("--method"), 0, 1000, &events, &next, &err)) {
      fprintf(stderr, "velvo-cloud events: %s\n", err.c_str());
      return 1;
    }
    for (const std::string &e : events)
      printf("%s\n", a.has("--json") ? e.c_str() : event_line(e).c_str());
  } while (!events.empty());
  return 0;
}

}  // namespace cloud
