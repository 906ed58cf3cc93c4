// The method table and the methods about the device as a whole: device
// information, reboot, configuration and method description.
#include <string.h>
#include <time.h>

#include <string>

#include "agent_internal.h"

namespace velvo {
namespace {

// The clock of a device that was never set reads within the first year.
constexpr time_t kUnsetClockLimit = 31535999;

void info_cb(jsonrpc_request *r) {
  double utc = 0;
  // The range check keeps the conversion below defined.
  if (tarn_get_number(r->params, r->params_len, "$.utc_time", &utc) && utc >= 0 &&
      utc < 1e12 && device_time() <= kUnsetClockLimit) {
    time_t t = (time_t) utc;
    set_clock((int64_t) t * 1000);
    char text[64];
    CX_INFO(("Setting up system time to UTC %26s", ctime_r(&t, text)));
  }
  char fw_id[16];
  asctimetoiso(fw_id, s_agent.VelvoBuildTime);
  std::string version = std::string("1.2.15-") + s_agent.VelvoFramework;
  uint64_t id = gci();
  jsonrpc_return_success(r, "{%Q:%Q,%Q:%Q,%Q:%Q,%Q:%Q,%Q:%lu,%Q:%lu,%Q:%Q,%Q:%H,%Q:%Q}",
                         "fw_version", version.c_str(), "arch", "simulator", "fw_id", fw_id, "app",
                         s_agent.VelvoAppName, "uptime", velvo_get_uptime(), "ram_free",
                         velvo_port_free_ram(), "reboot_reason", velvo_port_reset_reason(), "id",
                         (int) sizeof(id), &id, "public_key",
                         s_agent.VelvoPublicKey != nullptr ? s_agent.VelvoPublicKey : "");
}

// The reply is made before the restart is scheduled, and the one-second delay leaves the agent
// loop time to send it.
void reboot_cb(jsonrpc_request *r) {
  jsonrpc_return_success(r, "true");
  reboot_with_delay(1000);
}

// A failed VelvoConfigSet is not an RPC error here: its return code travels in "result" of a
// success reply, so the caller has to look at it.
void set_cb(jsonrpc_request *r) {
  char name[40] = "", value[100] = "";
  const char *p = r->params;
  int n = r->params_len;
  if (tarn_get_string(p, n, "$.name", name, sizeof(name)) < 0 || name[0] == '\0') {
    jsonrpc_return_error(r, 400, "name and value expected", nullptr);
    return;
  }
  if (tarn_get_string(p, n, "$.value", value, sizeof(value)) < 0) {
    // A string that does not fit must not delete the entry.
    if (tarn_find(p, n, "$.value", nullptr, nullptr) == TARN_TOKEN_STRING) {
      jsonrpc_return_error(r, 400, "value too long", nullptr);
      return;
    }
    // A value that is absent or not a string, such as a bare number, is passed on as the empty
    // string.
    value[0] = '\0';
  }
  jsonrpc_return_success(r, "{%Q:%d}", "result", VelvoConfigSet(name, value));
}

void descr_cb(jsonrpc_request *r) { jsonrpc_return_success(r, "{%Q:%Q}", "args_fmt", ""); }

void delayed_restart(void *arg) {
  velvo_port_sleep_ms((uint32_t) (intptr_t) arg);
  velvo_port_restart();
}

}  // namespace

void rpcinit() {
  // Registered in this order, each at the head: "RPC.List" lists them
  // in reverse.
  static jsonrpc_method methods[] = {
      {"Sys.GetInfo", 0, info_cb, nullptr}, {"Sys.Reboot", 0, reboot_cb, nullptr},
      {"Sys.Set", 0, set_cb, nullptr},      {"RPC.Describe", 0, descr_cb, nullptr},
      {"OTA.Begin", 0, otabegin, nullptr},  {"OTA.Write", 0, otawrite, nullptr},
      {"OTA.End", 0, otaend, nullptr},      {"FS.List", 0, fslist, nullptr},
      {"FS.Remove", 0, fsremove, nullptr},  {"FS.Rename", 0, fsrename, nullptr},
      {"FS.Get", 0, fsget, nullptr},        {"FS.Put", 0, fsput, nullptr},
      {"FS.Mount", 0, fsmount, nullptr},    {"FS.Format", 0, fsformat, nullptr},
  };
  jsonrpc_init(nullptr, nullptr);
  for (jsonrpc_method &m : methods) {
    m.method_sz = (int32_t) strlen(m.method);
    jsonrpc_register(&m);
  }
}

// Turns "Jan  1 1970-00:00:00" into "19700101-000000". buf needs 16 bytes. A null or short ts
// falls back to that date, because index 19 is read below.
void asctimetoiso(char *buf, const char *ts) {
  if (ts == nullptr || strlen(ts) < 20) ts = "Jan  1 1970-00:00:00";
  const char *month = "01";
  switch (ts[0]) {
    case 'F': month = "02"; break;
    case 'M': month = ts[2] == 'y' ? "05" : "03"; break;
    case 'A': month = ts[1] == 'p' ? "04" : "08"; break;
    // The second letter singles out Jan; the third then tells Jun from Jul.
    case 'J': month = ts[1] == 'a' ? "01" : ts[2] == 'n' ? "06" : "07"; break;
    case 'S': month = "09"; break;
    case 'O': month = "10"; break;
    case 'N': month = "11"; break;
    case 'D': month = "12"; break;
    default: break;
  }
  memcpy(buf, ts + 7, 4);
  memcpy(buf + 4, month, 2);
  // A one-digit day is padded with a space in ts.
  buf[6] = ts[4] == ' ' ? '0' : ts[4];
  buf[7] = ts[5];
  buf[8] = '-';
  // Positions of the hour, minute and second digits; 14 and 17, the colons, are skipped.
  const int from[6] = {12, 13, 15, 16, 18, 19};
  for (int i = 0; i < 6; i++) buf[9 + i] = ts[from[i]];
  buf[15] = '\0';
}

void reboot_with_delay(int delay_ms) {
  if (!velvo_port_thread_start(delayed_restart, (void *) (intptr_t) delay_ms, 4096)) {
    CX_ERROR(("%s", "cannot start the restart timer"));
  }
}

}  // namespace velvo
