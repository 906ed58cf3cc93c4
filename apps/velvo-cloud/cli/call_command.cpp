// "call": one JSON-RPC call to a device through the operator API, its
// result printed (or the value at --path); a glob or --all calls many.
#include <string>
#include <vector>

#include "bulk.h"
#include "command_util.h"
#include "commands.h"
#include "json_util.h"

namespace cloud {

int cmd_call(int argc, char **argv) {
  Args a(argc, argv, 1, {"--timeout", "--path", "--jobs"}, {"--all", "--online"});
  ApiClient api;
  long timeout = 0;
  // The result of number() is not tested here: a bad value sets error(), which the next line
  // checks together with the errors of the constructor.
  a.number("--timeout", 15, 1, 300, &timeout);
  if (!a.error().empty()) return usage_error("call", a.error());
  bool all = a.has("--all");
  std::vector<std::string> pos = a.positional();
  // The inserted glob takes the place of DEVICE, so the indexes below hold for both forms: "--all
  // M" becomes {"*", "M"}.
  if (all) pos.insert(pos.begin(), "*");
  if (pos.size() < 2 || pos.size() > 3) {
    return usage_error("call", all ? "give METHOD [PARAMS]" : "give DEVICE METHOD [PARAMS]");
  }
  std::string params = pos.size() > 2 ? pos[2] : "";
  // json_compact serves as the syntax check here; the text itself is passed on as it was typed.
  if (!params.empty() && json_compact(params).empty()) {
    return usage_error("call", "PARAMS is not valid JSON: " + params);
  }
  if (!client_of(a, &api)) return 1;
  std::string path = a.get("--path");
  if (all || is_glob(pos[0])) {
    // The timeout is at most 300 s, so the product, 300000 ms, fits an int.
    return bulk_call(a, api, pos[0], pos[1], params, (int) timeout * 1000);
  }
  std::string result, err;
  if (!device_call(api, pos[0], pos[1], params, (int) timeout * 1000, &result, &err)) {
    return failure("call", err);
  }
  if (!path.empty()) {
    std::string value = json_raw(result, path.c_str());
    if (value.empty()) return failure("call", "the result has nothing at " + path);
    print_value(value);
  } else {
    print_pretty(result);
  }
  return 0;
}

}  // namespace cloud
