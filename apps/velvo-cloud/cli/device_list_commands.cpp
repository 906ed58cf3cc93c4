// "add-device" and "remove-device": the cloud's list of devices and their
// passwords, changed in the data directory itself (a running cloud sees
// the change; a removed device's open link closes).
#include <stdio.h>

#include <string>
#include <vector>

#include "bulk.h"
#include "command_util.h"
#include "commands.h"
#include "data_dir.h"
#include "device_list.h"
#include "secrets.h"
#include "visible.h"

namespace cloud {

int cmd_add_device(int argc, char **argv) {
  Args a(argc, argv, 1, {"--password-file"}, {});
  std::string dir = data_dir_of(a), err;
  if (!a.error().empty()) return usage_error("add-device", a.error());
  if (a.positional().empty() || a.positional().size() > 2) {
    return usage_error("add-device", "give NAME [PASSWORD]");
  }
  if (dir.empty()) return usage_error("add-device", kNeedDir);
  std::string name = a.pos(0), password = a.pos(1), file = a.get("--password-file");
  bool generated = password.empty();
  if (generated) password = random_hex(16);
  DeviceList list(join(dir, kDevicesFile));
  if (!make_dirs(dir, &err) || !list.add(name, password, &err)) {
    return failure("add-device", err);
  }
  if (!file.empty() && !write_file(file, password + "\n", kSecretMode, &err)) {
    return failure("add-device", err);
  }
  // The password alone on standard output, so that scripts can take it.
  if (!file.empty()) {
    fprintf(stderr, "added device %s; its password is in %s\n", name.c_str(), file.c_str());
  } else {
    fprintf(stderr, "added device %s%s\n", name.c_str(),
            generated ? "; its password (shown only now):" : "");
    if (generated) printf("%s\n", password.c_str());
  }
  return 0;
}

int cmd_remove_device(int argc, char **argv) {
  Args a(argc, argv, 1, {}, {});
  std::string dir = data_dir_of(a), err;
  if (!a.error().empty()) return usage_error("remove-device", a.error());
  if (a.positional().size() != 1) return usage_error("remove-device", "give NAME or a GLOB");
  if (dir.empty()) return usage_error("remove-device", kNeedDir);
  DeviceList list(join(dir, kDevicesFile));
  std::vector<std::string> names = {a.pos(0)};
  if (is_glob(a.pos(0))) {  // a fleet's devices at once: 'sim*'
    if (!list.load(&err)) return failure("remove-device", err);
    names.clear();
    for (const DeviceEntry &e : list.entries()) {
      if (name_matches(a.pos(0), e.name)) names.push_back(e.name);
    }
    if (names.empty()) return failure("remove-device", "no device matches " + visible(a.pos(0)));
  }
  if (!list.remove(names, &err)) return failure("remove-device", err);
  if (names.size() == 1) {
    fprintf(stderr, "removed device %s\n", names[0].c_str());
  } else {
    fprintf(stderr, "removed %zu devices\n", names.size());
  }
  return 0;
}

}  // namespace cloud
