// "velvo-cloud serve": the device endpoint, the SNTP server and the
// operator API on one event manager, until SIGINT or SIGTERM.
#pragma once

#include <string>
#include <vector>

namespace cloud {

struct ServeOptions {
  std::string data_dir;
  std::string listen = "127.0.0.1";  // address of the device endpoint and SNTP
  long ws_port = 8443, api_port = 8480, sntp_port = 1230;  // 0: system-chosen
  std::vector<std::string> cert_names;                     // extra names for the server certificate
  std::string log_level = "0";  // networking library log level (errors are noted anyway)
  long event_memory_mib = 32;    // memory the kept events may take
};

int serve(const ServeOptions &opts);

// The operator token: VELVO_CLOUD_TOKEN when set, else the data
// directory's token file, created with a fresh random token if missing.
// *created tells whether it was made now.
bool operator_token(const std::string &data_dir, std::string *token, bool *created,
                    std::string *err);

}  // namespace cloud
