// The list of devices the cloud accepts: a file in the data directory with
// one "NAME STORED-PASSWORD" line per device (see secrets.h for the stored
// forms); lines starting with '#' are comments. Mode 0600. Beside it, the
// key of its keyed hashes ("devices.key", 0600, made when first needed)
// and the lock that writers take ("devices.lock").
#pragma once

#include <time.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace cloud {

// Letters, digits, '.', '_' and '-', 1 to 40 characters, not starting
// with '.' or '-' (names become directory names and command words).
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
  // The device whose password this is, or "" for none: one keyed hash and
  // a lookup, then a comparison in constant time. Entries still in the
  // slow form of older lists are checked one by one; *slow tells that the
  // device matched one of them (see upgrade).
  std::string authenticate(std::string_view password, bool *slow = nullptr) const;

  // Change the file (load first). A password is refused when another
  // device has it already, since the password is the device's identity.
  bool add(const std::string &name, const std::string &password, std::string *err);
  // Many at once, in one write (a fleet): all or none.
  bool add(const std::vector<std::pair<std::string, std::string>> &devices, std::string *err);
  bool remove(const std::string &name, std::string *err) {
    return remove(std::vector<std::string>{name}, err);
  }
  // Many at once, in one write: all or none.
  bool remove(const std::vector<std::string> &names, std::string *err);
  // Rewrites a device's entry from the slow form to the keyed one, once
  // its password has been seen.
  bool upgrade(const std::string &name, std::string_view password, std::string *err);

 private:
  bool save(std::string *err);
  bool need_key(std::string *err);  // reads or makes the key
  void read_key();
  void index();

  std::string path_;
  std::string key_;  // "" until read or made
  std::vector<DeviceEntry> entries_;
  std::unordered_map<std::string, size_t> by_hash_;  // keyed form -> entry
  std::vector<size_t> slow_;                         // entries in the slow form
  struct timespec mtime_ = {0, 0};
  off_t size_ = -1;
};

}  // namespace cloud
