// Agent start-up, the agent thread and its one-second tick, and the agent
// calls that read or change the agent's state.
#include <stdlib.h>
#include <string.h>

#include "agent_internal.h"

#ifndef VELVO_CLOUD_HOST  // set by the build (CMake cache variable VELVO_CLOUD_HOST)
#define VELVO_CLOUD_HOST "cloud.velvo.example"
#endif

namespace velvo {

constexpr agent_state::agent_state()
    : VelvoURL("wss://" VELVO_CLOUD_HOST "/api/v2/rpc"), pem(kBuiltinCA) {}

// Constant-initialised, so that the lock and the settings work before any
// constructor runs. Clang 14 cannot prove it of libstdc++'s strings (the
// fuzz build): there the state is initialised with the other globals.
#if defined(__clang__)
agent_state s_agent;
#else
constinit agent_state s_agent;
#endif

namespace {

// Until the first answer, an SNTP exchange without reply is started anew.
constexpr uint64_t kSntpRetryMs = 5000;

void set_url(char *copy) {
  free(s_agent.url_copy);
  s_agent.url_copy = copy;
  s_agent.VelvoURL = copy;
}

// The configured value of var as a fresh copy, else ptr.
const char *fromcfg(const char *ptr, const char *var) {
  char buf[256];
  const char *result = ptr;
  if (VelvoConfigGet(var, buf, sizeof(buf)) == 0) result = strdup(buf);
  if (!is_secret_entry(var)) CX_DEBUG(("%s -> [%s]", var, result != nullptr ? result : "NULL"));
  return result;
}

// The wake pipe's bytes only end a poll wait early; they carry nothing.
void wakecb(cx_connection *c, int ev, void *, void *) {
  if (ev == CX_EV_READ) c->recv.len = 0;
}

// The settings a start-up takes once; false when the agent runs already.
bool begin_start() {
  if (s_agent.started) {
    CX_ERROR(("%s", "agent already started"));
    return false;
  }
  s_agent.started = true;
  velvo_port_clock_start(clock_flags());
  s_agent.pem_file = ca_file();
  if (!s_agent.pem_file.empty()) s_agent.pem = s_agent.pem_file.c_str();
  s_agent.sntp_url = sntp_url();
  s_agent.dns_url = dns_url();
  s_agent.provision_url = provision_url();
  return true;
}

void doinit(const char *pass, const char *name, const char *ts, const char *framework) {
  std::string dir = data_dir();
  velvo_port_fs_mount(dir.c_str());
  s_agent.VelvoPassword = fromcfg(pass, "device.pass");
  s_agent.VelvoPublicKey = fromcfg(nullptr, "device.public_key");
  if (s_agent.VelvoPublicKey == nullptr) {
    char key[45];
    gen_public_key(key);
    s_agent.VelvoPublicKey = strdup(key);
    VelvoConfigSet("device.public_key", key);
  }
  s_agent.VelvoBuildTime = ts;
  if (name != nullptr) s_agent.VelvoAppName = app_name_of(name);
  if (framework != nullptr) s_agent.VelvoFramework = framework;
  const char *url = fromcfg(s_agent.VelvoURL, "velvo.url");
  if (url != s_agent.VelvoURL) set_url(const_cast<char *>(url));
  if (s_agent.VelvoLogLevel == 2) {
    char level[2];  // one digit only
    if (VelvoConfigGet("debug.level", level, sizeof(level)) == 0) {
      CX_ERROR(("Setting log level (from config) to: %s", level));
      s_agent.VelvoLogLevel = atoi(level);
    }
  }
  rpcinit();
  cx_mgr_init(&s_agent.mgr);
  if (!s_agent.dns_url.empty()) s_agent.mgr.dns4.url = s_agent.dns_url.c_str();
  cx_timer_add(&s_agent.mgr, 1000, CX_TIMER_REPEAT | CX_TIMER_RUN_NOW, timercb, &s_agent.mgr);
  // Threads waiting for the agent lock write here to cut the poll wait short.
  set_lock_wake_fd(cx_mkpipe(&s_agent.mgr, wakecb, nullptr, true));
  CX_INFO(("Initialised, SDK version: %s", VelvoGetSdkVersion()));
}

void VelvoTask(void *) {
  for (;;) {
    AgentLock lock;
    cx_mgr_poll(&s_agent.mgr, 50);
  }
}

}  // namespace

const char *app_name_of(const char *name) {
  const char *p = strrchr(name, '/');
  if (p == nullptr) p = strrchr(name, '\\');
  return p != nullptr ? p + 1 : name;
}

void set_clock(int64_t ms) {
  if (!velvo_port_set_time(ms)) CX_ERROR(("%s", "cannot set the clock"));
}

time_t device_time() {
  int64_t ms = velvo_port_time_ms();
  return (time_t) (ms >= 0 ? ms / 1000 : -((999 - ms) / 1000));
}

void record_start_time() { s_agent.start_ms = velvo_port_millis(); }

unsigned long velvo_get_uptime() {
  int64_t up = (int64_t) (velvo_port_millis() - s_agent.start_ms);
  return up > 0 ? (unsigned long) (up / 1000) : 0;
}

uint64_t gci() { return velvo_port_chip_id(chip_id_text().c_str()); }

// The agent thread runs until the process ends. When the program returns
// from main, exit() destroys the agent's globals while that thread may still
// use them: take the agent lock first and keep it, so the loop stops at its
// next cycle. Registered after the globals were built, this runs before
// their destructors.
static void stop_agent_at_exit() { VelvoMutexLock(); }

void start_agent_thread() {
  atexit(stop_agent_at_exit);
  if (!velvo_port_thread_start(VelvoTask, nullptr, VELVO_AGENT_STACK_SIZE)) {
    CX_ERROR(("%s", "cannot start the agent thread"));
  }
}

void timercb(void *arg) {
  cx_mgr *mgr = static_cast<cx_mgr *>(arg);
  CX_DEBUG(("ram: %lu, %d %p/%p/%p", velvo_port_free_ram(), s_agent.VelvoState,
            (void *) s_agent.conn, (void *) s_agent.http, (void *) s_agent.sntp));
  if (s_agent.conn == nullptr && s_agent.VelvoState == VELVO_EVENT_NETWORK_CONNECTED &&
      s_agent.VelvoPassword != nullptr && s_agent.time_set && link_due()) {
    open_link(mgr);
  }
  if (s_agent.sntp == nullptr && (s_agent.VelvoState == VELVO_EVENT_NETWORK_CONNECTED ||
                                  s_agent.VelvoState == VELVO_EVENT_CLOUD_CONNECTED)) {
    s_agent.sntp = cx_sntp_connect(
        mgr, s_agent.sntp_url.empty() ? nullptr : s_agent.sntp_url.c_str(), sntpcb, nullptr);
    s_agent.sntp_opened = cx_millis();
  }
  if (s_agent.sntp != nullptr && device_time() % 3600 == 0) s_agent.sntp->is_closing = 1;
  // A lost first answer would otherwise keep the device offline for an hour.
  if (s_agent.sntp != nullptr && !s_agent.time_set &&
      cx_millis() - s_agent.sntp_opened >= kSntpRetryMs) {
    CX_INFO(("no answer from the time server %s yet: asking again",
             s_agent.sntp_url.empty() ? "(default)" : s_agent.sntp_url.c_str()));
    s_agent.sntp->is_closing = 1;
  }
  if (s_agent.http == nullptr && s_agent.VelvoState == VELVO_EVENT_NETWORK_AP) {
    s_agent.http = cx_http_listen(mgr, s_agent.provision_url.c_str(), httpcb, nullptr);
  }
}

}  // namespace velvo

using namespace velvo;

extern "C" void VelvoInit(const char *id, const char *pass, const char *name, const char *ts,
                          const char *framework) {
  (void) id;  // the password identifies the device
  VelvoMutexInit();
  AgentLock lock;
  if (!begin_start()) return;
  s_agent.VelvoState = VELVO_EVENT_NETWORK_CONNECTED;
  record_start_time();
  doinit(pass, name, ts, framework);
  start_agent_thread();
}

extern "C" void VelvoInitWithWifi(void (*fn)(const char *, const char *), const char *wifi_name,
                                  const char *wifi_pass, const char *id, const char *pass,
                                  const char *app, const char *ts, const char *framework) {
  (void) id;
  VelvoMutexInit();
  AgentLock lock;
  if (!begin_start()) return;
  doinit(pass, app, ts, framework);
  const char *ssid = fromcfg(wifi_name, "wifi.sta.ssid");
  const char *wpass = fromcfg(wifi_pass, "wifi.sta.pass");
  init_wifi(fn, ssid, wpass);
}

extern "C" void VelvoSetLogLevel(const char *level) {
  AgentLock lock;
  cx_log_set(level);
}

extern "C" void VelvoSetURL(const char *name) {
  if (name == nullptr) return;
  AgentLock lock;
  set_url(strdup(name));
}

extern "C" int VelvoGetState(void) {
  AgentLock lock;
  return s_agent.VelvoState;
}

extern "C" unsigned long VelvoGetFreeRam(void) { return velvo_port_free_ram(); }

extern "C" const char *VelvoGetSdkVersion(void) { return "-"; }
