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

#include <string>

#include "velvo.h"
#ifdef VELVO_LWIP
#include "lwip_net.h"
#endif

namespace {

const char kUsage[] =
    "Usage: velvo-sim [options]\n"
    "Runs the device agent as a simulated device until the process ends.\n"
    "Standard input is the device's serial console: \"reboot\", \"set NAME VALUE\"\n"
    "(VALUE \"-\" deletes NAME) and \"ll LEVEL\", one per line.\n"
    "\n"
    "Device:\n"
    "  --password-file FILE the device password: the file's first line (else\n"
    "                       $VELVO_DEVICE_PASSWORD; \"device.pass\" in the\n"
    "                       configuration wins over both)\n"
    "  --password PASS      the same on the command line, where the process list\n"
    "                       shows it\n"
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
    "  --data-dir DIR       directory of the agent's files (default /spiffs, used\n"
    "                       only when it exists)\n"
    "  --url URL            cloud URL in place of the built-in one (\"velvo.url\" in\n"
    "                       the configuration wins)\n"
    "  --ca-file FILE       CA certificate (PEM) in place of the built-in CA\n"
    "  --sntp URL           SNTP server, e.g. udp://127.0.0.1:123\n"
    "  --dns URL            DNS server for host names, e.g. udp://127.0.0.1:53\n"
    "  --provision-url URL  provisioning listener (default http://0.0.0.0:80)\n"
    "  --set-system-clock   set the host's clock as a device does (needs root)\n"
    "  --fresh-clock        start the device clock at 1970-01-01 00:00:00\n"
    "  --chip-id TEXT       the chip identifier is the hash of TEXT (default \"hi\"):\n"
    "                       simulators on one host need their own\n"
    "  --flash-delay MS     wait of each firmware chunk (default 1000); the image\n"
    "                       received is kept in DIR/velvo.ota\n"
    "  --log-level LEVEL    networking log level, e.g. 3 or \"2,sntp=4\"\n"
    "  --help               this text\n"
#ifdef VELVO_LWIP
    "\n"
    "TCP/IP by lwIP (this build; --tap and --ip are required):\n"
    "  --tap NAME           existing tap device of the device's Ethernet interface;\n"
    "                       its MTU must be 576 (ip link set NAME mtu 576)\n"
    "  --ip ADDR/PREFIX     the interface's IPv4 address, e.g. 192.168.77.2/24\n"
    "  --gateway ADDR       default gateway\n"
#endif
    ;

// Has the form that --build-time takes. __DATE__ pads a one-digit day with a space, and the value
// changes only when this source is compiled again.
const char kBuildTime[] = __DATE__ "-" __TIME__;

bool s_sntp_given = false;  // --sntp or VELVO_SNTP_URL

// The device's state changes, in words.
void on_event(void *ev_data, void *userdata) {
  static int last = -1;  // runs on the agent thread only
  int ev = (int) (intptr_t) userdata;
  char why[256];
  VelvoSimLinkProblem(why, sizeof(why));
  switch (ev) {
    case VELVO_EVENT_CLOUD_CONNECTED: printf("velvo-sim: online\n"); break;
    case VELVO_EVENT_NETWORK_LOST:
      printf("velvo-sim: link lost: %s\n", static_cast<const char *>(ev_data));
      break;
    case VELVO_EVENT_NETWORK_CONNECTED:
      if (why[0] == '\0') {
        printf("velvo-sim: network up\n");
      } else if (last != VELVO_EVENT_NETWORK_LOST) {  // else said just now
        bool no_time = strncmp(why, "no time", 7) == 0 && !s_sntp_given;
        printf("velvo-sim: offline: %s%s\n", why,
               no_time ? " (give --sntp URL; the development cloud's: velvo-cloud endpoints sntp)"
                       : "");
      }
      break;
    default: printf("velvo-sim: access point: waiting for provisioning\n"); break;
  }
  last = ev;
}

// A firmware update's start and end, in words.
void on_update(void *ev_data, void *userdata) {
  const velvo_ota_event *e = static_cast<const velvo_ota_event *>(ev_data);
  if ((intptr_t) userdata == VELVO_EVENT_OTA_BEGIN) {
    printf("velvo-sim: update started: %ld bytes\n", (long) e->size);
  } else {
    printf("velvo-sim: update ended at %d%%: %s\n", e->percent,
           e->ok ? "image taken" : "image refused");
  }
}

// The first line of a file, without its line end; false when unreadable.
bool first_line(const char *path, std::string *out) {
  FILE *fp = fopen(path, "r");
  if (fp == nullptr) return false;
  char buf[256];
  bool ok = fgets(buf, sizeof(buf), fp) != nullptr;
  fclose(fp);
  if (!ok) return false;
  *out = buf;
  while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
  // A blank first line fails too, so an empty password cannot come from a file.
  return !out->empty();
}

// Handed to VelvoInitWithWifi as its start callback; it only reports the request and connects
// nothing. Either pointer may be null.
void wifi_start(const char *ssid, const char *pass) {
  // The password itself stays out of the output.
  printf("velvo-sim: Wi-Fi start, ssid %s, password of %zu bytes\n",
         ssid != nullptr ? ssid : "(none: access point)", pass != nullptr ? strlen(pass) : 0);
}

// A temperature that drifts slowly around 21.5 degrees, in tenths.
double reading(unsigned n) { return round(215 + 15 * sin(n * 0.3)) / 10; }

// Thread body that does not end by itself. The pointer argument carries the interval in
// milliseconds as a number, so there is nothing to free.
void *sensor_task(void *arg) {
  long ms = (long) (intptr_t) arg;
  for (unsigned n = 0;; n++) {
    // tv_nsec has to stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns.
    // The wait comes first, so reading 0 appears after one full interval.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    // An interrupted nanosleep leaves the remaining time in ts, so the loop sleeps only the rest.
    while (nanosleep(&ts, &ts) != 0) {
    }
    // Reading 0 is 21.5 and reading 5 is 23.0, the top of a wave between 20.0 and 23.0 that
    // repeats about every 21 readings.
    double t = reading(n);
    int stored = VelvoStore("sensor", "{%Q:%g}", "temperature", t);
    int notified = VelvoNotify("State.Set", "{%Q:{%Q:%g}}", "sensor", "temperature", t);
    printf("velvo-sim: sensor reading %g: stored %d, notified %d\n", t, stored, notified);
  }
  return nullptr;
}

enum Option {
  kPassword = 256, kApp, kFramework, kBuildTimeOpt, kWifi, kSsid, kWifiPass, kDataDir, kUrl,
  kCaFile, kSntp, kProvision, kSystemClock, kFreshClock, kLogLevel, kSensor, kHelp,
  kPasswordFile, kChipId, kFlashDelay, kDns, kTap, kIp, kGateway
};

const struct option kOptions[] = {
    {"password", required_argument, nullptr, kPassword},
    {"password-file", required_argument, nullptr, kPasswordFile},
    {"chip-id", required_argument, nullptr, kChipId},
    {"flash-delay", required_argument, nullptr, kFlashDelay},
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
    {"dns", required_argument, nullptr, kDns},
#ifdef VELVO_LWIP
    {"tap", required_argument, nullptr, kTap},
    {"ip", required_argument, nullptr, kIp},
    {"gateway", required_argument, nullptr, kGateway},
#endif
    {"provision-url", required_argument, nullptr, kProvision},
    {"set-system-clock", no_argument, nullptr, kSystemClock},
    {"fresh-clock", no_argument, nullptr, kFreshClock},
    {"log-level", required_argument, nullptr, kLogLevel},
    {"sensor", required_argument, nullptr, kSensor},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0}};

// What the options ask of the device and its start. The simulator's own
// settings go to the agent as the options are read.
struct Settings {
  const char *password = nullptr, *password_file = nullptr, *app = "velvo-sim";
  const char *framework = "simulator";
  const char *build_time = kBuildTime, *ssid = nullptr, *wifi_pass = nullptr;
#ifdef VELVO_LWIP
  const char *tap = nullptr, *ip = nullptr, *gateway = nullptr;
#endif
  bool with_wifi = false, data_dir_given = false;
  int clock = 0;
  long sensor_ms = 0;
};

constexpr int kGoOn = -1;  // the status of a step after which the simulator goes on

bool env_given(const char *name) { return getenv(name) != nullptr && *getenv(name) != '\0'; }

int read_options(int argc, char **argv, Settings *s) {
  int opt;
  while ((opt = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    switch (opt) {
      case kPassword: s->password = optarg; break;
      case kPasswordFile: s->password_file = optarg; break;
      case kChipId: VelvoSimSetChipId(optarg); break;
      case kFlashDelay: {
        char *end = nullptr;
        long ms = strtol(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || ms < 0 || ms > 600000) {
          fprintf(stderr, "velvo-sim: --flash-delay takes milliseconds from 0 to 600000\n");
          return 2;
        }
        VelvoSimSetFlashDelay((int) ms);
        break;
      }
      case kApp: s->app = optarg; break;
      case kFramework: s->framework = optarg; break;
      case kBuildTimeOpt: s->build_time = optarg; break;
      case kWifi: s->with_wifi = true; break;
      case kSsid: s->ssid = optarg, s->with_wifi = true; break;
      case kWifiPass: s->wifi_pass = optarg, s->with_wifi = true; break;
      case kDataDir: VelvoSimSetDataDir(optarg), s->data_dir_given = true; break;
      case kUrl: VelvoSetURL(optarg); break;
      case kCaFile: VelvoSimSetCAFile(optarg); break;
      case kSntp: VelvoSimSetSntpServer(optarg), s_sntp_given = true; break;
      case kDns: VelvoSimSetDnsServer(optarg); break;
#ifdef VELVO_LWIP
      case kTap: s->tap = optarg; break;
      case kIp: s->ip = optarg; break;
      case kGateway: s->gateway = optarg; break;
#endif
      case kProvision: VelvoSimSetProvisionURL(optarg); break;
      case kSystemClock: s->clock |= VELVO_SIM_CLOCK_SYSTEM; break;
      case kFreshClock: s->clock |= VELVO_SIM_CLOCK_EPOCH; break;
      case kLogLevel: VelvoSetLogLevel(optarg); break;
      case kSensor: {
        char *end = nullptr;
        double seconds = strtod(optarg, &end);
        s->sensor_ms = seconds > 0 && seconds <= 86400 && *end == '\0' ? lround(seconds * 1000) : 0;
        if (s->sensor_ms <= 0) {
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
  s_sntp_given = s_sntp_given || env_given("VELVO_SNTP_URL");
  return kGoOn;
}

// A device's directory at the root of this machine's file system is never
// what a user of the simulator meant.
int check_data_dir(const Settings &s) {
  if (!s.data_dir_given && !env_given("VELVO_DATA_DIR") && access("/spiffs", F_OK) != 0) {
    fprintf(stderr, "velvo-sim: give --data-dir DIR for the device's files (without it they go "
                    "to /spiffs, which does not exist; it would be made at the root)\n");
    return 2;
  }
  return kGoOn;
}

// The password: --password, else --password-file, else
// VELVO_DEVICE_PASSWORD (else none).
int find_password(Settings *s) {
  static std::string file_password;  // lives as long as the agent uses it
  if (s->password == nullptr && s->password_file != nullptr) {
    if (!first_line(s->password_file, &file_password)) {
      fprintf(stderr, "velvo-sim: cannot read a password from %s: %s\n", s->password_file,
              errno != 0 ? strerror(errno) : "the file is empty");
      return 2;
    }
    s->password = file_password.c_str();
  }
  if (s->password == nullptr) {
    const char *env = getenv("VELVO_DEVICE_PASSWORD");
    if (env != nullptr && *env != '\0') s->password = env;
  }
  return kGoOn;
}

#ifdef VELVO_LWIP
int start_lwip(const Settings &s) {
  std::string why;
  if (s.tap == nullptr || s.ip == nullptr) {
    fprintf(stderr, "velvo-sim: TCP/IP runs on lwIP in this build: give --tap NAME and "
                    "--ip ADDR/PREFIX\n");
    return 2;
  }
  if (!lwip_net_start(s.tap, s.ip, s.gateway, &why)) {
    fprintf(stderr, "velvo-sim: %s\n", why.c_str());
    return 2;
  }
  return kGoOn;
}
#endif

void report_events() {
  for (int ev = VELVO_EVENT_NETWORK_LOST; ev <= VELVO_EVENT_CLOUD_CONNECTED; ev++) {
    VelvoRegisterEventHandler(ev, on_event, (void *) (intptr_t) ev);
  }
  for (int ev : {VELVO_EVENT_OTA_BEGIN, VELVO_EVENT_OTA_END}) {
    VelvoRegisterEventHandler(ev, on_update, (void *) (intptr_t) ev);
  }
}

void start_agent(const Settings &s) {
  if (s.with_wifi) {
    VelvoInitWithWifi(wifi_start, s.ssid, s.wifi_pass, nullptr, s.password, s.app, s.build_time,
                      s.framework);
    return;
  }
  // Said before the start, so that it comes before what the agent says.
  char cfg_pass[2];
  int rc = VelvoConfigGet("device.pass", cfg_pass, sizeof(cfg_pass));
  if (s.password == nullptr && rc != 0 && rc != -2) {
    printf("velvo-sim: no password: the device stays offline (give --password-file FILE or "
           "VELVO_DEVICE_PASSWORD)\n");
  } else {
    printf("velvo-sim: waiting for the time\n");
  }
  VelvoInit(nullptr, s.password, s.app, s.build_time, s.framework);
}

bool start_sensor(long ms) {
  pthread_t thread;
  return ms <= 0 || pthread_create(&thread, nullptr, sensor_task, (void *) (intptr_t) ms) == 0;
}

// The console gets standard input byte by byte, as from a serial line.
// Started in the background of a terminal, the read fails instead of
// stopping the device.
[[noreturn]] void run_console() {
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

}  // namespace

int main(int argc, char **argv) {
  Settings s;
  int status = read_options(argc, argv, &s);
  if (status == kGoOn) status = check_data_dir(s);
  if (status == kGoOn) status = find_password(&s);
#ifdef VELVO_LWIP
  if (status == kGoOn) status = start_lwip(s);
#endif
  if (status != kGoOn) return status;
  if (s.clock != 0) VelvoSimSetClock(s.clock);
  setvbuf(stdout, nullptr, _IOLBF, 0);  // log lines reach a file at once
  report_events();
  start_agent(s);
  if (!start_sensor(s.sensor_ms)) {
    fprintf(stderr, "velvo-sim: cannot start the sensor\n");
    return 1;
  }
  run_console();
}
