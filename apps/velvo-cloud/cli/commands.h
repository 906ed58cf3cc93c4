// The sub-commands of velvo-cloud. Each takes the words after the
// sub-command's name and returns the process's exit status. What they
// share is in command_util.h.
#pragma once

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

}  // namespace cloud
