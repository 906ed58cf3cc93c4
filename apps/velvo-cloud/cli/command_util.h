// What the operator commands share: the data directory and API client the
// global options name, the messages of a command used wrongly or failed,
// and the texts they print (times, events, JSON).
#pragma once

#include <stdint.h>

#include <string>

#include "api_client.h"
#include "args.h"

namespace cloud {

inline constexpr char kNeedDir[] = "give --data-dir DIR (or set VELVO_CLOUD_DIR)";

// The data directory (--data-dir, else VELVO_CLOUD_DIR; "" when neither).
std::string data_dir_of(const Args &a);
// The API client for it (--api overrides the URL, --token-file the token);
// false after saying why on standard error.
bool client_of(const Args &a, ApiClient *api);
// Prints "velvo-cloud COMMAND: MESSAGE (see velvo-cloud help COMMAND)" and
// returns 2.
int usage_error(const char *command, const std::string &message);
// Prints "velvo-cloud COMMAND: MESSAGE" and returns 1.
int failure(const char *command, const std::string &message);

// Whether a device's name matches a glob; an empty glob matches all.
bool name_matches(const std::string &glob, const std::string &name);

// A readable line for one event of the API.
std::string event_line(const std::string &event_json);
// "45s", "12m 03s", "5h 07m", "3d 04h".
std::string duration_text(long seconds);
// How long ago a device was seen ("now", "12m 03s ago"; "-" never).
std::string seen_text(int64_t seen_ms);
// JSON indented, its strings made safe for a terminal.
void print_pretty(const std::string &json);
// Prints one value: a string without its quotes, anything else as JSON.
void print_value(const std::string &json);

void sleep_ms(int ms);

}  // namespace cloud
