// velvo-cloud: a development cloud for Velvo devices, and its command line.
#include <stdio.h>
#include <string.h>

#include "commands.h"

namespace {

const char kUsage[] =
    "Usage: velvo-cloud COMMAND [ARGS] [--data-dir DIR]\n"
    "A development cloud for Velvo devices on this machine: devices link to it over a\n"
    "WebSocket with TLS, set their clocks by its SNTP server, and the commands below\n"
    "drive them. DIR holds everything the cloud keeps (default: $VELVO_CLOUD_DIR).\n"
    "\n"
    "Server:\n"
    "  serve [--listen HOST] [--ws-port N] [--api-port N] [--sntp-port N]\n"
    "        [--cert-name NAME]... [--log-level L] [--event-memory MIB]\n"
    "      Runs the cloud until Ctrl-C. Devices connect to wss://localhost:8443/api/v2/rpc\n"
    "      and ask the time at udp://127.0.0.1:1230; the operator API listens on\n"
    "      127.0.0.1:8480 (port 0 lets the system choose). --listen opens the device\n"
    "      endpoint and SNTP on another address (0.0.0.0: all); --cert-name adds a\n"
    "      name devices use for this host to the server certificate. On first start\n"
    "      the cloud creates DIR/ca.pem (the CA devices trust), its server\n"
    "      certificate and DIR/operator.token; while it runs DIR/endpoints says where\n"
    "      it is. The latest 10,000 events are kept, in at most MIB MiB (32); of a\n"
    "      notification's params at most 64 KiB, longer ones are kept cut.\n"
    "  add-device NAME [PASSWORD]\n"
    "      Lists a device (without PASSWORD a random one is made and printed).\n"
    "  remove-device NAME\n"
    "      Removes a device; its link, if open, closes.\n"
    "  endpoints [api|device|sntp|ca]\n"
    "      Prints where the running cloud is.\n"
    "\n"
    "Operator commands (a running cloud; --api URL overrides DIR/endpoints, the\n"
    "token comes from VELVO_CLOUD_TOKEN or DIR/operator.token):\n"
    "  devices [--json]                  listed devices, online or not\n"
    "  call DEVICE METHOD [PARAMS] [--timeout S] [--path JSONPATH]\n"
    "      One JSON-RPC call, e.g. call dev1 Sys.Set '{\"name\":\"a.b\",\"value\":\"1\"}';\n"
    "      prints the result, or with --path only the value there ($.app)\n"
    "  watch [DEVICE] [--method GLOB] [--count N] [--seconds S] [--json]\n"
    "      Prints new events (notifications, links up and down) as they come;\n"
    "      with --count it exits 0 after N events and 1 if S seconds pass first\n"
    "  events [DEVICE] [--method GLOB] [--since SEQ] [--json]\n"
    "      Prints the events the cloud has kept\n"
    "  get DEVICE REMOTE [LOCAL] [--chunk N]  reads a device file (\"FS.Get\"; LOCAL - is stdout)\n"
    "  put DEVICE LOCAL [REMOTE] [--chunk N]  writes a device file (\"FS.Put\")\n"
    "  ota DEVICE FILE [--chunk N]            updates the firmware (\"OTA.Begin/Write/End\");\n"
    "      the bar follows the device's own \"State.Set\" percent\n";

struct Command {
  const char *name;
  int (*run)(int argc, char **argv);
};

constexpr Command kCommands[] = {
    {"serve", cloud::cmd_serve},
    {"add-device", cloud::cmd_add_device},
    {"remove-device", cloud::cmd_remove_device},
    {"endpoints", cloud::cmd_endpoints},
    {"devices", cloud::cmd_devices},
    {"call", cloud::cmd_call},
    {"watch", cloud::cmd_watch},
    {"events", cloud::cmd_events},
    {"get", cloud::cmd_get},
    {"put", cloud::cmd_put},
    {"ota", cloud::cmd_ota},
};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 ||
      strcmp(argv[1], "help") == 0) {
    fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  for (int i = 2; i < argc; i++) {
    if (strcmp(argv[i], "--help") == 0) {
      fputs(kUsage, stdout);
      return 0;
    }
  }
  for (const Command &cmd : kCommands) {
    if (strcmp(argv[1], cmd.name) == 0) return cmd.run(argc - 1, argv + 1);
  }
  fprintf(stderr, "velvo-cloud: unknown command %s (see velvo-cloud --help)\n", argv[1]);
  return 2;
}
