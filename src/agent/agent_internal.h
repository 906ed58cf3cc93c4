// Agent-internal declarations shared by the agent's source files: the agent
// lock guard, the agent's state, the simulator settings and the helpers
// one part of the agent offers another.
#pragma once

#include <mbedtls/sha256.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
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

// ---- The agent's state (lifecycle.cpp) ----

// Firmware update in progress: size 0 means none.
struct ota_state {
  int32_t size;     // announced image size in bytes
  int32_t written;  // image bytes received so far
};

// One registration of VelvoRegisterEventHandler (events.cpp).
struct event_handler {
  int event;
  evh_t callback;
  void *userdata;
  event_handler *next;
};

// A simulator setting (settings.cpp): given by its setter, else by its
// environment variable, else the device's own default.
struct sim_setting {
  const char *env;       // environment variable read when no setter ran
  const char *fallback;  // the device's default
  bool given;            // set by the setter
  std::string value;
};

// Everything the agent keeps between calls, in one record. Read and
// written under the agent lock, except the lock's own part and the console
// line (VelvoCLI is fed from one thread).
struct agent_state {
  // Reported to the cloud and used for the link.
  const char *VelvoAppName = "arduino";       // application name
  const char *VelvoFramework = "?";           // framework name
  const char *VelvoPassword = nullptr;        // device password (bearer token), or null
  const char *VelvoPublicKey = nullptr;       // public key token, or null
  const char *VelvoBuildTime = nullptr;       // build time text, or null
  const char *VelvoURL;                       // cloud URL
  int VelvoLogLevel = 2;                      // device log level
  int VelvoState = VELVO_EVENT_NETWORK_LOST;  // ..._NETWORK_LOST to ..._CLOUD_CONNECTED
  cx_connection *conn = nullptr;              // cloud link
  cx_connection *sntp = nullptr;              // current SNTP connection
  cx_connection *http = nullptr;              // provisioning listener
  cx_mgr mgr{};                               // the agent's event manager
  bool time_set = false;                      // clock set by SNTP
  const char *pem;                            // trust anchor: PEM text or a file path

  // Start-up and the tick (lifecycle.cpp).
  bool started = false;
  char *url_copy = nullptr;   // VelvoURL when the agent owns it
  std::string pem_file;       // CA file replacing the built-in CA
  std::string sntp_url;       // SNTP server, "" for the default
  std::string provision_url;  // provisioning listener URL
  uint64_t sntp_opened = 0;   // cx_millis() when sntp was opened
  uint64_t start_ms = 0;      // velvo_port_millis() at the start

  // The cloud link (cloud_link.cpp). Back-off: failed attempts since the
  // last open link, when the next attempt may start, and why the link is
  // down ("" while it is up).
  struct {
    std::string url;                // the URL conn was opened with
    const char *refused = nullptr;  // plain URL already reported
    int failures = 0;
    uint64_t next_attempt_ms = 0;
    bool opened = false;  // the current connection opened its link
    std::string problem;
  } link;

  // The lock (lock.cpp): tickets guarded by the port's guard, the holder
  // and its nesting, and the loop's wake pipe.
  struct {
    unsigned long next_ticket = 0;  // handed to the next arrival
    unsigned long serving = 0;      // the ticket whose turn it is
    // The holder. Other threads read it only to ask "is it me?", which
    // only the holder itself can find true: it stores its id after taking
    // the lock and clears it before letting go (no thread has the id 0).
    std::atomic<uintptr_t> owner{0};
    int depth = 0;                 // the holder's nesting; passed on through the guard
    std::atomic<int> wake_fd{-1};  // -1 for none
  } lock;

  // The console (cli.cpp). dropping is set when a line outgrew the buffer:
  // its rest is dropped up to the line feed, so that no tail of it runs as
  // a command of its own. level is the text the logger keeps.
  struct {
    cx_iobuf line = {nullptr, 0, 0};
    bool dropping = false;
    char *level = nullptr;
  } console;

  event_handler *handlers = nullptr;  // newest first, never shortened (events.cpp)

  // Simulator settings (settings.cpp).
  struct {
    sim_setting data_dir = {"VELVO_DATA_DIR", "/spiffs", false, {}};
    sim_setting ca_file = {"VELVO_CA_FILE", "", false, {}};
    sim_setting sntp_server = {"VELVO_SNTP_URL", "", false, {}};
    sim_setting provision = {"VELVO_PROVISION_URL", "http://0.0.0.0:80", false, {}};
    sim_setting clock = {"VELVO_CLOCK", "", false, {}};  // setter: flags as digits
    sim_setting chip_id = {"VELVO_CHIP_ID", "hi", false, {}};
    sim_setting flash_delay = {"VELVO_FLASH_DELAY_MS", "1000", false, {}};
  } settings;

  // Firmware update (rpc_ota.cpp) and the image check (update_check.cpp).
  ota_state ota = {0, 0};
  struct {
    bool open = false;  // between begin and end
    bool write_failed = false;
    mbedtls_sha256_context sha{};
    std::string expected;  // lowercase hex, "" when none was announced
    long bytes = 0;
  } image;

  // Constant: the lock and the settings work before any constructor ran.
  constexpr agent_state();
  agent_state(const agent_state &) = delete;
  agent_state &operator=(const agent_state &) = delete;
};
extern agent_state s_agent;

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
// Opens the cloud link to VelvoURL into conn, when the URL allows it.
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
