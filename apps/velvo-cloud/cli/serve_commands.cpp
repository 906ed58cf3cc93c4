// "serve" runs the cloud on a data directory; "endpoints" tells where the
// cloud running on it serves (from its endpoints file).
#include <stdio.h>

#include <string>

#include "command_util.h"
#include "commands.h"
#include "cx.h"
#include "data_dir.h"
#include "server.h"

namespace cloud {

int cmd_serve(int argc, char **argv) {
  Args a(argc, argv, 1,
         {"--listen", "--ws-port", "--api-port", "--sntp-port", "--cert-name", "--log-level",
          "--event-memory"},
         {});
  // ServeOptions brings the defaults. Each option is read with the field's present value as its
  // fallback, so one that isn't given leaves that field as it was.
  ServeOptions o;
  o.data_dir = data_dir_of(a);
  o.listen = a.get("--listen", o.listen);
  o.cert_names = a.all("--cert-name");
  o.log_level = a.get("--log-level", o.log_level);
  // The chain ends at the first number refused, and a.error() is looked at once for all of them
  // below. Port 0 is within the range.
  a.number("--ws-port", o.ws_port, 0, 65535, &o.ws_port) &&
      a.number("--api-port", o.api_port, 0, 65535, &o.api_port) &&
      a.number("--sntp-port", o.sntp_port, 0, 65535, &o.sntp_port) &&
      a.number("--event-memory", o.event_memory_mib, 1, 65536, &o.event_memory_mib);
  if (!a.error().empty()) return usage_error("serve", a.error());
  if (!a.positional().empty()) return usage_error("serve", "unexpected " + a.pos(0));
  if (o.data_dir.empty()) return usage_error("serve", kNeedDir);
  return serve(o);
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
  // An empty key is allowed and prints the whole file.
  if (!key.empty() && key != "api" && key != "device" && key != "sntp" && key != "ca") {
    return usage_error("endpoints", "KEY is one of api, device, sntp, ca");
  }
  if (dir.empty()) return usage_error("endpoints", kNeedDir);
  // With --wait 0 the deadline is now: the file is looked at once and a miss fails without
  // sleeping. --wait 5 gives 5000 ms, about 50 looks.
  uint64_t deadline = cx_millis() + (uint64_t) wait * 1000;
  // A file that lacks one of the four keys counts as not there yet, like one that cannot be read.
  while (!read_file(join(dir, kEndpointsFile), &text) || !parse_endpoints(text, &ep)) {
    if (cx_millis() >= deadline) {
      return failure("endpoints", "no cloud is serving " + dir +
                                      (wait > 0 ? " (waited " + std::to_string(wait) + " s)" : "") +
                                      "; start one with: velvo-cloud serve --data-dir " + dir);
    }
    sleep_ms(100);
  }
  if (key.empty()) {
    printf("%s", text.c_str());
  } else {
    // The key was checked above, so the last branch can only be "ca".
    printf("%s\n", key == "api"      ? ep.api.c_str()
                   : key == "device" ? ep.device.c_str()
                   : key == "sntp"   ? ep.sntp.c_str()
                                     : ep.ca.c_str());
  }
  return 0;
}

}  // namespace cloud
