// Waiting, with a bar, until devices are online: the "wait" command and the
// fleet, which waits for its simulators.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "api_client.h"

namespace cloud {

// Waits until all of names are online; false after seconds (0: no limit),
// on Ctrl-C or when the cloud stops answering, with the reason in *err.
// reap, when given, is called between looks (the fleet minds its
// simulators meanwhile).
bool wait_online(const ApiClient &api, const std::set<std::string> &names, long seconds,
                 const std::function<void()> &reap, std::string *err);

}  // namespace cloud
