// velvo-sim: runs the device agent on this host as a simulated device.
// Every simulator setting is an option; see --help. Standard input is the
// device's serial console.
#include <errno.h>
#include <getopt.h>
#include <math.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "velvo.h"

namespace {

const char kUsage[] =
    "Usage: velvo-sim [options]\n"
    "Runs the device agent as a simulated device until the process ends.\n"
    "Standard input is the device's serial console: \"reboot\", \"set NAME VALUE\"\n"
    "(VALUE \"-\" deletes NAME) and \"ll LEVEL\", one per line.\n"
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
    "  --sensor SECONDS     store a simulated sensor reading every SECONDS seconds\n"
    "                       (record \"sensor\" in velvo.unsent) and report it;\n"
    "                       fractions such as 0.05 are allowed\n"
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

void wifi_start(const char *ssid, const char *pass) {
  // The password itself stays out of the output.
  printf("velvo-sim: Wi-Fi start, ssid %s, password of %zu bytes\n",
         ssid != nullptr ? ssid : "(none: access point)", pass != nullptr ? strlen(pass) : 0);
}

// A temperature that drifts slowly around 21.5 degrees, in tenths.
double reading(unsigned n) { return round(215 + 15 * sin(n * 0.3)) / 10; }

void *sensor_task(void *arg) {
  long ms = (long) (intptr_t) arg;
  for (unsigned n = 0;; n++) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
    double t = reading(n);
    int stored = VelvoStore("sensor", "{%Q:%g}", "temperature", t);
    int notified = VelvoNotify("State.Set", "{%Q:{%Q:%g}}", "sensor", "temperature", t);
    printf("velvo-sim: sensor reading %g: stored %d, notified %d\n", t, stored, notified);
  }
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  enum {
    kPassword = 256, kApp, kFramework, kBuildTimeOpt, kWifi, kSsid, kWifiPass, kDataDir, kUrl,
    kCaFile, kSntp, kProvision, kSystemClock, kFreshClock, kLogLevel, kSensor, kHelp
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
      {"sensor", required_argument, nullptr, kSensor},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0}};
  const char *password = nullptr, *app = "velvo-sim", *framework = "simulator";
  const char *build_time = kBuildTime, *ssid = nullptr, *wifi_pass = nullptr;
  bool with_wifi = false;
  int clock = 0, opt;
  long sensor_ms = 0;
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
      case kSensor: {
        char *end = nullptr;
        double seconds = strtod(optarg, &end);
        sensor_ms = seconds > 0 && seconds <= 86400 && *end == '\0' ? lround(seconds * 1000) : 0;
        if (sensor_ms <= 0) {
          fprintf(stderr, "velvo-sim: --sensor needs a number of seconds above 0\n");
          return 2;
        }
        break;
      }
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
  pthread_t thread;
  if (sensor_ms > 0 &&
      pthread_create(&thread, nullptr, sensor_task, (void *) (intptr_t) sensor_ms) != 0) {
    fprintf(stderr, "velvo-sim: cannot start the sensor\n");
    return 1;
  }
  // The console gets standard input byte by byte, as from a serial line.
  // Started in the background of a terminal, the read fails instead of
  // stopping the device.
  signal(SIGTTIN, SIG_IGN);
  unsigned char ch;
  for (;;) {
    ssize_t n = read(STDIN_FILENO, &ch, 1);
    if (n == 1) {
      VelvoCLI(ch);
    } else if (n == 0 || errno != EINTR) {
      break;  // end of input: the device runs on
    }
  }
  for (;;) pause();
}
