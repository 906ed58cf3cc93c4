// The list of devices the cloud accepts: a file in the data directory with
// one "NAME STORED-PASSWORD" line per device (see secrets.h for the stored
// form); lines starting with '#' are comments. Mode 0600.
#pragma once

#include <time.h>

#include <string>
#include <string_view>
#include <vector>

namespace cloud {

// Letters, digits, '.', '_' and '-', 1 to 40 characters.
bool valid_device_name(std::string_view name);
// Printable ASCII without white space, 1 to 100 characters (the device
// keeps its password in a configuration line).
bool valid_device_password(std::string_view password);

struct DeviceEntry {
  std::string name;
  std::string stored;  // hashed password
};

class DeviceList {
 public:
  explicit DeviceList(std::string path) : path_(std::move(path)) {}

  // Reads the file; a missing file is an empty list.
  bool load(std::string *err);
  // Reads the file again if it changed since the last load.
  void refresh();
  const std::vector<DeviceEntry> &entries() const { return entries_; }
  bool contains(std::string_view name) const;
  // The device whose password this is, or "" for none.
  std::string authenticate(std::string_view password) const;

  // Change the file (load first). A password is refused when another
  // device has it already, since the password is the device's identity.
  bool add(const std::string &name, const std::string &password, std::string *err);
  bool remove(const std::string &name, std::string *err);

 private:
  bool save(std::string *err);

  std::string path_;
  std::vector<DeviceEntry> entries_;
  struct timespec mtime_ = {0, 0};
  off_t size_ = -1;
};

}  // namespace cloud
