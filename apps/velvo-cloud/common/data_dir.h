// The cloud's data directory: every file the cloud keeps lives in it.
#pragma once

#include <sys/types.h>

#include <string>

namespace cloud {

// File names inside the data directory.
inline constexpr const char kDevicesFile[] = "devices";       // device list (secret)
inline constexpr const char kTokenFile[] = "operator.token";  // operator token (secret)
inline constexpr const char kCaCertFile[] = "ca.pem";         // CA for devices to trust
inline constexpr const char kCaKeyFile[] = "ca.key";          // CA key (secret)
inline constexpr const char kServerCertFile[] = "server.pem";
inline constexpr const char kServerKeyFile[] = "server.key";  // secret
inline constexpr const char kServerNamesFile[] = "server.names";
inline constexpr const char kEndpointsFile[] = "endpoints";  // written while serving
inline constexpr const char kEventsFile[] = "events.log";
inline constexpr const char kLockFile[] = "serve.lock";  // held by the serving cloud
inline constexpr const char kPortsFile[] = "ports";      // ports the system chose, taken again

// Mode of files that hold secrets.
inline constexpr mode_t kSecretMode = 0600;
inline constexpr mode_t kPublicMode = 0644;

// Creates dir and its missing parents (new ones with mode 0700).
bool make_dirs(const std::string &dir, std::string *err);
std::string join(const std::string &dir, const char *name);
bool read_file(const std::string &path, std::string *out);
// Writes a temporary file beside path with the given mode and renames it
// over path: readers see the old or the new content, and a secret never
// exists with a wider mode.
bool write_file(const std::string &path, const std::string &data, mode_t mode, std::string *err);

// The operator token for the cloud of data_dir: VELVO_CLOUD_TOKEN when
// set, else the content of its token file without trailing line ends and
// spaces; "" when there is neither.
std::string operator_token_of(const std::string &data_dir);

// A host as it stands in a URL: an IPv6 address in brackets.
std::string url_host(const std::string &host);

// Where a running cloud can be reached: the "endpoints" file, one
// "KEY VALUE" line each (api, device, sntp, ca), written while it serves.
struct Endpoints {
  std::string api;     // operator API, http://127.0.0.1:PORT
  std::string device;  // URL for devices, wss://HOST:PORT/api/v2/rpc
  std::string sntp;    // udp://HOST:PORT
  std::string ca;      // the CA file devices trust
};
std::string format_endpoints(const Endpoints &e);
// The port of a "KEY PORT" line of text, 0 when there is none.
long recorded_port(const std::string &text, const char *key);
// False when a key is missing.
bool parse_endpoints(const std::string &text, Endpoints *e);

}  // namespace cloud
