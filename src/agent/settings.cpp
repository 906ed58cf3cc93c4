// Settings of the device simulator: each is given by its setter, else by
// its environment variable, else takes the device's own default.
#include <stdlib.h>

#include "agent_internal.h"

namespace velvo {
namespace {

struct setting {
  const char *env;      // environment variable read when no setter ran
  const char *fallback;  // the device's default
  bool given;           // set by the setter
  std::string value;
};

setting s_data_dir = {"VELVO_DATA_DIR", "/spiffs", false, {}};
setting s_ca_file = {"VELVO_CA_FILE", "", false, {}};
setting s_sntp_server = {"VELVO_SNTP_URL", "", false, {}};
setting s_dns_server = {"VELVO_DNS_URL", "", false, {}};
setting s_provision = {"VELVO_PROVISION_URL", "http://0.0.0.0:80", false, {}};
setting s_clock = {"VELVO_CLOCK", "", false, {}};  // setter: flags as digits
setting s_chip_id = {"VELVO_CHIP_ID", "hi", false, {}};
setting s_flash_delay = {"VELVO_FLASH_DELAY_MS", "1000", false, {}};

void put(setting &s, const char *value) {
  AgentLock lock;
  s.given = value != nullptr;
  s.value = value != nullptr ? value : "";
}

std::string get(const setting &s) {
  AgentLock lock;
  if (s.given) return s.value;
  const char *env = getenv(s.env);
  return env != nullptr && *env != '\0' ? env : s.fallback;
}

}  // namespace

std::string data_dir() { return get(s_data_dir); }
std::string data_path(const char *name) { return data_dir() + "/" + name; }
std::string ca_file() { return get(s_ca_file); }
std::string sntp_url() { return get(s_sntp_server); }
std::string dns_url() { return get(s_dns_server); }
std::string provision_url() { return get(s_provision); }
std::string chip_id_text() { return get(s_chip_id); }

int flash_delay_ms() {
  std::string v = get(s_flash_delay);
  char *end = nullptr;
  long ms = strtol(v.c_str(), &end, 10);
  return !v.empty() && *end == '\0' && ms >= 0 && ms <= 600000 ? (int) ms : 1000;
}

int clock_flags() {
  {
    AgentLock lock;
    if (s_clock.given) return atoi(s_clock.value.c_str());
  }
  std::string words = get(s_clock);
  int flags = 0;
  if (words.find("system") != std::string::npos) flags |= VELVO_SIM_CLOCK_SYSTEM;
  if (words.find("epoch") != std::string::npos) flags |= VELVO_SIM_CLOCK_EPOCH;
  return flags;
}

}  // namespace velvo

extern "C" void VelvoSimSetDataDir(const char *dir) { velvo::put(velvo::s_data_dir, dir); }
extern "C" void VelvoSimSetCAFile(const char *path) { velvo::put(velvo::s_ca_file, path); }
extern "C" void VelvoSimSetSntpServer(const char *url) { velvo::put(velvo::s_sntp_server, url); }
extern "C" void VelvoSimSetDnsServer(const char *url) { velvo::put(velvo::s_dns_server, url); }
extern "C" void VelvoSimSetProvisionURL(const char *url) { velvo::put(velvo::s_provision, url); }
extern "C" void VelvoSimSetChipId(const char *text) { velvo::put(velvo::s_chip_id, text); }
extern "C" void VelvoSimSetFlashDelay(int ms) {
  char text[16];
  cx_snprintf(text, sizeof text, "%d", ms);
  velvo::put(velvo::s_flash_delay, ms >= 0 ? text : nullptr);
}
extern "C" void VelvoSimSetClock(int flags) {
  char text[16];
  cx_snprintf(text, sizeof text, "%d", flags);
  velvo::put(velvo::s_clock, text);
}
