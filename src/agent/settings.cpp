// Settings of the device simulator: each is given by its setter, else by
// its environment variable, else takes the device's own default.
#include <stdlib.h>

#include "agent_internal.h"

namespace velvo {
namespace {

void put(sim_setting &s, const char *value) {
  AgentLock lock;
  s.given = value != nullptr;
  s.value = value != nullptr ? value : "";
}

std::string get(const sim_setting &s) {
  AgentLock lock;
  if (s.given) return s.value;
  const char *env = getenv(s.env);
  return env != nullptr && *env != '\0' ? env : s.fallback;
}

}  // namespace

std::string data_dir() { return get(s_agent.settings.data_dir); }
std::string data_path(const char *name) { return data_dir() + "/" + name; }
std::string ca_file() { return get(s_agent.settings.ca_file); }
std::string sntp_url() { return get(s_agent.settings.sntp_server); }
std::string provision_url() { return get(s_agent.settings.provision); }
std::string chip_id_text() { return get(s_agent.settings.chip_id); }

int flash_delay_ms() {
  std::string v = get(s_agent.settings.flash_delay);
  char *end = nullptr;
  long ms = strtol(v.c_str(), &end, 10);
  return !v.empty() && *end == '\0' && ms >= 0 && ms <= 600000 ? (int) ms : 1000;
}

int clock_flags() {
  {
    AgentLock lock;
    if (s_agent.settings.clock.given) return atoi(s_agent.settings.clock.value.c_str());
  }
  std::string words = get(s_agent.settings.clock);
  int flags = 0;
  if (words.find("system") != std::string::npos) flags |= VELVO_SIM_CLOCK_SYSTEM;
  if (words.find("epoch") != std::string::npos) flags |= VELVO_SIM_CLOCK_EPOCH;
  return flags;
}

}  // namespace velvo

extern "C" void VelvoSimSetDataDir(const char *dir) {
  velvo::put(velvo::s_agent.settings.data_dir, dir);
}
extern "C" void VelvoSimSetCAFile(const char *path) {
  velvo::put(velvo::s_agent.settings.ca_file, path);
}
extern "C" void VelvoSimSetSntpServer(const char *url) {
  velvo::put(velvo::s_agent.settings.sntp_server, url);
}
extern "C" void VelvoSimSetProvisionURL(const char *url) {
  velvo::put(velvo::s_agent.settings.provision, url);
}
extern "C" void VelvoSimSetChipId(const char *text) {
  velvo::put(velvo::s_agent.settings.chip_id, text);
}
extern "C" void VelvoSimSetFlashDelay(int ms) {
  velvo::put(velvo::s_agent.settings.flash_delay, ms >= 0 ? std::to_string(ms).c_str() : nullptr);
}
extern "C" void VelvoSimSetClock(int flags) {
  velvo::put(velvo::s_agent.settings.clock, std::to_string(flags).c_str());
}
