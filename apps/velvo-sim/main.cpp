// velvo-sim: runs the device agent on this host as a simulated device.
// Every simulator setting is an option; see --help.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "velvo.h"

namespace {

const char kUsage[] =
    "Usage: velvo-sim [options]\n"
    "Runs the device agent as a simulated device until the process ends.\n"
    "\n"
    "Device:\n"
    "  --password PASS      device password (\"device.pass\" in the configuration wins)\n"
    "  --app NAME           application name or source path (default: velvo-sim)\n"
    "  --framework NAME     framework name (default: simulator)\n"
    "  --build-time TS      build time as \"Mmm dd yyyy-hh:mm:ss\" (default: this build)\n"
    "  --wifi               start the network through the agent (access point\n"
    "                       without an SSID)\n"
    "  --ssid NAME          default Wi-Fi SSID (implies --wifi)\n"
    "  --wifi-pass PASS     default Wi-Fi password (implies --wifi)\n"
    "\n"
    "Simulator settings:\n"
    "  --data-dir DIR       directory of the agent's files (default /spiffs)\n"
    "  --url URL            cloud URL in place of the built-in one (\"velvo.url\" in\n"
    "                       the configuration wins)\n"
    "  --ca-file FILE       CA certificate (PEM) in place of the built-in CA\n"
    "  --sntp URL           SNTP server, e.g. udp://127.0.0.1:123\n"
    "  --provision-url URL  provisioning listener (default http://0.0.0.0:80)\n"
    "  --set-system-clock   set the host's clock as a device does (needs root)\n"
    "  --fresh-clock        start the device clock at 1970-01-01 00:00:00\n"
    "  --log-level LEVEL    networking log level, e.g. 3 or \"2,sntp=4\"\n"
    "  --help               this text\n";

const char kBuildTime[] = __DATE__ "-" __TIME__;

void on_event(void *, void *userdata) {
  printf("velvo-sim: event %d, state %d\n", (int) (intptr_t) userdata, VelvoGetState());
}

void wifi_start(const char *ssid, const char *) {
  printf("velvo-sim: Wi-Fi start, ssid %s\n", ssid != nullptr ? ssid : "(none: access point)");
}

}  // namespace

int main(int argc, char **argv) {
  enum {
    kPassword = 256, kApp, kFramework, kBuildTimeOpt, kWifi, kSsid, kWifiPass, kDataDir, kUrl,
    kCaFile, kSntp, kProvision, kSystemClock, kFreshClock, kLogLevel, kHelp
  };
  static const struct option options[] = {
      {"password", required_argument, nullptr, kPassword},
      {"app", required_argument, nullptr, kApp},
      {"framework", required_argument, nullptr, kFramework},
      {"build-time", required_argument, nullptr, kBuildTimeOpt},
      {"wifi", no_argument, nullptr, kWifi},
      {"ssid", required_argument, nullptr, kSsid},
      {"wifi-pass", required_argument, nullptr, kWifiPass},
      {"data-dir", required_argument, nullptr, kDataDir},
      {"url", required_argument, nullptr, kUrl},
      {"ca-file", required_argument, nullptr, kCaFile},
      {"sntp", required_argument, nullptr, kSntp},
      {"provision-url", required_argument, nullptr, kProvision},
      {"set-system-clock", no_argument, nullptr, kSystemClock},
      {"fresh-clock", no_argument, nullptr, kFreshClock},
      {"log-level", required_argument, nullptr, kLogLevel},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0}};
  const char *password = nullptr, *app = "velvo-sim", *framework = "simulator";
  const char *build_time = kBuildTime, *ssid = nullptr, *wifi_pass = nullptr;
  bool with_wifi = false;
  int clock = 0, opt;
  while ((opt = getopt_long(argc, argv, "", options, nullptr)) != -1) {
    switch (opt) {
      case kPassword: password = optarg; break;
      case kApp: app = optarg; break;
      case kFramework: framework = optarg; break;
      case kBuildTimeOpt: build_time = optarg; break;
      case kWifi: with_wifi = true; break;
      case kSsid: ssid = optarg, with_wifi = true; break;
      case kWifiPass: wifi_pass = optarg, with_wifi = true; break;
      case kDataDir: VelvoSimSetDataDir(optarg); break;
      case kUrl: VelvoSetURL(optarg); break;
      case kCaFile: VelvoSimSetCAFile(optarg); break;
      case kSntp: VelvoSimSetSntpServer(optarg); break;
      case kProvision: VelvoSimSetProvisionURL(optarg); break;
      case kSystemClock: clock |= VELVO_SIM_CLOCK_SYSTEM; break;
      case kFreshClock: clock |= VELVO_SIM_CLOCK_EPOCH; break;
      case kLogLevel: VelvoSetLogLevel(optarg); break;
      case kHelp: fputs(kUsage, stdout); return 0;
      default: fputs(kUsage, stderr); return 2;
    }
  }
  if (optind < argc) {
    fprintf(stderr, "velvo-sim: unexpected argument: %s\n", argv[optind]);
    return 2;
  }
  if (clock != 0) VelvoSimSetClock(clock);
  setvbuf(stdout, nullptr, _IOLBF, 0);  // log lines reach a file at once

  for (int ev = VELVO_EVENT_NETWORK_LOST; ev <= VELVO_EVENT_CLOUD_CONNECTED; ev++) {
    VelvoRegisterEventHandler(ev, on_event, (void *) (intptr_t) ev);
  }
  if (with_wifi) {
    VelvoInitWithWifi(wifi_start, ssid, wifi_pass, nullptr, password, app, build_time,
                      framework);
  } else {
    VelvoInit(nullptr, password, app, build_time, framework);
  }
  for (;;) pause();
}
