// Agent-internal declarations shared by the agent's source files: the agent
// lock guard, the agent's globals, the simulator settings and the helpers
// one part of the agent offers another.
#pragma once

#include <stdint.h>
#include <time.h>

#include <string>
#include <string_view>

#include "velvo.h"
#include "velvo_port.h"

namespace velvo {

// Holds the agent lock for the guard's lifetime (recursive: nests freely).
class AgentLock {
 public:
  AgentLock() { VelvoMutexLock(); }
  ~AgentLock() { VelvoMutexUnlock(); }
  AgentLock(const AgentLock &) = delete;
  AgentLock &operator=(const AgentLock &) = delete;
};

// Descriptor that a thread waiting for the agent lock writes a byte to, to
// wake the agent loop from its poll wait (lock.cpp); -1 for none.
void set_lock_wake_fd(int fd);

// ---- Agent globals (lifecycle.cpp); read and written under the lock ----
extern const char *s_VelvoAppName;    // application name reported to the cloud
extern const char *s_VelvoFramework;  // framework name reported to the cloud
extern const char *s_VelvoPassword;   // device password (bearer token), or null
extern const char *s_VelvoPublicKey;  // public key token, or null
extern const char *s_VelvoBuildTime;  // build time text, or null
extern const char *s_VelvoURL;        // cloud URL
extern int s_VelvoLogLevel;           // device log level
extern int s_VelvoState;              // VELVO_EVENT_NETWORK_LOST..CLOUD_CONNECTED
extern cx_connection *s_conn;         // cloud link
extern cx_connection *s_sntp;         // current SNTP connection
extern cx_connection *s_http;         // provisioning listener
extern cx_mgr s_mgr;                  // the agent's event manager
extern bool s_time_set;               // clock set by SNTP
extern const char *s_pem;             // trust anchor: PEM text or a file path

extern const char kBuiltinCA[];  // ca_cert.cpp

// ---- Simulator settings (settings.cpp) ----
std::string data_dir();
std::string data_path(const char *name);  // data_dir() + "/" + name
std::string ca_file();                     // "" for the built-in CA
std::string sntp_url();                    // "" for the library's server
std::string provision_url();
int clock_flags();
std::string chip_id_text();  // what the chip identifier is hashed from
int flash_delay_ms();        // wait of each firmware chunk

// ---- Keys (keys.cpp) ----
// Base64 of n bytes into to, NUL-terminated; returns the length. safe keeps
// letters and digits only: '9' '-' '_' '+' '/' become 99 90 91 92 93 and
// padding is left out. to needs 4 * ceil(n / 3) + 1 bytes, twice that in
// safe mode.
int b64enc(const unsigned char *p, int n, char *to, bool safe);
// The device's public key token from 16 random bytes; buf: 45 bytes.
void gen_public_key(char *buf);

// ---- Start-up and link (lifecycle.cpp, cloud_link.cpp) ----
// Application name: the last component of a path with '/' or '\\'.
const char *app_name_of(const char *name);
// Sets the device clock; uptime is kept.
void set_clock(int64_t ms);
// The device clock in whole seconds (rounded down, also before the epoch).
time_t device_time();
void record_start_time();          // uptime counts from here
unsigned long velvo_get_uptime();  // seconds since record_start_time()
// The chip identifier (velvo_port_chip_id of the simulator's setting).
uint64_t gci();
void start_agent_thread();
void timercb(void *arg);
void dev_cb(cx_connection *c, int ev, void *ev_data, void *fn_data);
void sntpcb(cx_connection *c, int ev, void *ev_data, void *fn_data);
// True when the URL may carry the password: TLS, or a loopback host.
bool link_allowed(const char *url);
// Opens the cloud link to s_VelvoURL into s_conn, when the URL allows it.
void open_link(cx_mgr *mgr);
// Back-off of the link: after the first failure the next tick tries again;
// after each further one the wait doubles from 2 s up to kRetryMaxMs, less
// up to a quarter at random (rnd: random bits). An open link resets it.
inline constexpr uint64_t kRetryMaxMs = 60000;
uint64_t retry_delay_ms(int failures, uint32_t rnd);
// Whether the back-off lets the link open now.
bool link_due();

// ---- Secrets in log text (secrets.cpp) ----
bool is_secret_entry(std::string_view name);  // "device.pass", "wifi.sta.pass"
// text with password values replaced by "***": those of the first JSON
// object in it (an entry being set, configuration file data, the
// provisioning password) and of "NAME VALUE" configuration lines.
std::string mask_secrets(std::string_view text);

// ---- Provisioning (provisioning.cpp) ----
void init_wifi(void (*fn)(const char *, const char *), const char *name,
               const char *pass);
void httpcb(cx_connection *c, int ev, void *ev_data, void *fn_data);

// ---- RPC methods (rpc_sys.cpp, rpc_fs.cpp, rpc_ota.cpp) ----
void rpcinit();
// Build time "Mmm dd yyyy-hh:mm:ss" to "yyyymmdd-hhmmss"; buf: 16 bytes.
void asctimetoiso(char *buf, const char *ts);
// Restarts the device after delay_ms on a thread of its own.
void reboot_with_delay(int delay_ms);

// Firmware update in progress: size 0 means none.
struct ota_state {
  int32_t size;     // announced image size in bytes
  int32_t written;  // image bytes received so far
};
extern ota_state s_ota;
// The port's update area with the image check (update_check.cpp). Opens
// the area for an image of s_ota.size bytes; sha256_hex (64 lowercase hex
// digits) or null: what the whole image must hash to.
void ota_area_begin(const char *sha256_hex);
// Takes one chunk of the image into the area.
void ota_write_chunk(const void *buf, size_t len);
// Closes the area. False when the image could not be stored; *got and
// *expected (empty when none was announced) are the hashes. True, and no
// hashes, when no update was open.
bool ota_area_end(std::string *got, std::string *expected);
// written * 100 / size, truncated; size must not be 0.
int ota_percent(int32_t written, int32_t size);

void otabegin(jsonrpc_request *r);
void otawrite(jsonrpc_request *r);
void otaend(jsonrpc_request *r);
void fslist(jsonrpc_request *r);
void fsremove(jsonrpc_request *r);
void fsrename(jsonrpc_request *r);
void fsget(jsonrpc_request *r);
void fsput(jsonrpc_request *r);
void fsmount(jsonrpc_request *r);
void fsformat(jsonrpc_request *r);

}  // namespace velvo
