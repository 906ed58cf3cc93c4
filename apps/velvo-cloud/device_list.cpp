/*
 * Keeps the device list in memory and in its file. load parses the file into entries_ and notes
 * its time and size, and refresh compares these with the file to decide whether to load again. add
 * and remove load first, so that they change the file's present content, then write it whole
 * through save. Names are unique in entries_: load drops repeated ones and add refuses them.
 */
#include "device_list.h"

#include <sys/stat.h>

#include "data_dir.h"
#include "secrets.h"

namespace cloud {
namespace {

bool same_time(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool valid_device_name(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '.' || ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

bool valid_device_password(std::string_view password) {
  if (password.empty() || password.size() > 100) return false;
  for (char ch : password) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second.
    if (ch <= ' ' || ch > '~') return false;
  }
  return true;
}

bool DeviceList::load(std::string *err) {
  entries_.clear();
  struct stat st;
  if (stat(path_.c_str(), &st) != 0) {  // no file yet: no devices
    mtime_ = {0, 0};
    size_ = -1;
    return true;
  }
  std::string text;
  if (!read_file(path_, &text)) {
    *err = "cannot read " + path_;
    return false;
  }
  // These values were taken before the read, so a change made in between leaves them older than
  // the file and the next refresh loads again. They are set only once the read succeeded, so a
  // refresh that failed is tried again.
  mtime_ = st.st_mtim;
  size_ = st.st_size;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    DeviceEntry e{std::string(line.substr(0, sp)), std::string(line.substr(sp + 1))};
    // The first line of a name wins; later ones and invalid names are dropped without an error.
    if (valid_device_name(e.name) && !contains(e.name)) entries_.push_back(std::move(e));
  }
  return true;
}

void DeviceList::refresh() {
  struct stat st;
  bool exists = stat(path_.c_str(), &st) == 0;
  // A negative size_ stands for no file at the last load. If the file has vanished since, size_ is
  // still 0 or more and load empties the list.
  if (!exists && size_ < 0) return;
  if (exists && same_time(st.st_mtim, mtime_) && st.st_size == size_) return;
  std::string err;
  load(&err);
}

bool DeviceList::contains(std::string_view name) const {
  for (const DeviceEntry &e : entries_) {
    if (e.name == name) return true;
  }
  return false;
}

std::string DeviceList::authenticate(std::string_view password) const {
  // Every entry is checked, so the time taken does not tell which matched.
  std::string found;
  for (const DeviceEntry &e : entries_) {
    // check_password must stand first: with found.empty() before it, the hashing would stop after
    // the first match. Each entry costs a full derivation, so 100 devices at 20000 iterations take
    // 2 million.
    if (check_password(password, e.stored) && found.empty()) found = e.name;
  }
  return found;
}

bool DeviceList::add(const std::string &name, const std::string &password, std::string *err) {
  if (!load(err)) return false;
  if (!valid_device_name(name)) {
    *err = "bad device name \"" + name + "\": use letters, digits, '.', '_' and '-' (1 to 40)";
    return false;
  }
  if (!valid_device_password(password)) {
    *err = "bad password: 1 to 100 printable characters without spaces";
    return false;
  }
  if (contains(name)) {
    *err = "device " + name + " exists already";
    return false;
  }
  // Stored forms cannot be compared with each other, as the same password gets a new salt each
  // time; the password itself has to be tried on every entry.
  if (!authenticate(password).empty()) {
    *err = "another device has this password already";
    return false;
  }
  std::string stored = hash_password(password);
  if (stored.empty()) {
    *err = "no random source for the password's salt";
    return false;
  }
  entries_.push_back({name, stored});
  return save(err);
}

bool DeviceList::remove(const std::string &name, std::string *err) {
  if (!load(err)) return false;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->name == name) {
      entries_.erase(it);
      // erase makes the iterator invalid, so the loop must not go on; names are unique, so nothing
      // is left to find.
      return save(err);
    }
  }
  *err = "no device " + name;
  return false;
}

bool DeviceList::save(std::string *err) {
  std::string text = "# Devices of this cloud: name, then the password's salted hash.\n";
  for (const DeviceEntry &e : entries_) text += e.name + " " + e.stored + "\n";
  if (!write_file(path_, text, kSecretMode, err)) return false;
  struct stat st;
  // Noting the new time and size keeps refresh from reading back what this object has just
  // written.
  if (stat(path_.c_str(), &st) == 0) mtime_ = st.st_mtim, size_ = st.st_size;
  return true;
}

}  // namespace cloud
