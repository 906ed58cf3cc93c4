// Ctrl-C in the operator commands: the first SIGINT or SIGTERM is noted,
// so that a command can end what it started on the device (an update) and
// exit with status 130; a second one ends the process at once.
#pragma once

namespace cloud {

void catch_interrupt();
bool interrupted();
inline constexpr int kInterruptedStatus = 130;

}  // namespace cloud
