// The sub-commands of velvo-cloud. Each takes the words after the
// sub-command's name and returns the process's exit status.
#pragma once

#include <string>

#include "api_client.h"
#include "args.h"

namespace cloud {

int cmd_serve(int argc, char **argv);
int cmd_add_device(int argc, char **argv);
int cmd_remove_device(int argc, char **argv);
int cmd_endpoints(int argc, char **argv);
int cmd_devices(int argc, char **argv);
int cmd_call(int argc, char **argv);
int cmd_watch(int argc, char **argv);
int cmd_events(int argc, char **argv);
int cmd_get(int argc, char **argv);
int cmd_put(int argc, char **argv);
int cmd_ota(int argc, char **argv);
int cmd_wait(int argc, char **argv);
int cmd_fleet(int argc, char **argv);
int cmd_console(int argc, char **argv);

// Shared by the commands: the data directory (--data-dir, else
// VELVO_CLOUD_DIR), the API client for it (--api overrides the URL,
// --token-file the token), and the messages of a command that was used
// wrongly or failed.
std::string data_dir_of(const Args &a);
bool client_of(const Args &a, ApiClient *api);
int usage_error(const char *command, const std::string &message);
// Prints "velvo-cloud COMMAND: MESSAGE" and returns 1.
int failure(const char *command, const std::string &message);
// A readable line for one event of the API.
std::string event_line(const std::string &event_json);

}  // namespace cloud
