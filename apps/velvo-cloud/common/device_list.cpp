/*
 * Keeps the devices and their password hashes in memory and in step with the list file. Changes
 * take the write lock, load the file afresh, alter entries_ and save, so they build on what other
 * processes wrote. A password alone identifies a device: authenticate() looks its keyed hash up in
 * by_hash_ and then tries the older, slow hashes one by one. Both indexes hold positions in
 * entries_, so index() must follow whatever moves entries.
 */
#include "device_list.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "data_dir.h"
#include "secrets.h"

namespace cloud {
namespace {

bool same_time(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Held while a writer reads, changes and writes the list, so that two
// writers (add-device and a serving cloud) never lose each other's change.
class WriteLock {
 public:
  // The lock is a file of its own because save() replaces the list by a rename: a lock on the list
  // itself would stay with the old file, and the next writer would lock the new one.
  explicit WriteLock(const std::string &list_path) {
    fd_ = open((list_path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  // Closing the descriptor releases the lock.
  ~WriteLock() {
    if (fd_ >= 0) close(fd_);
  }
  WriteLock(const WriteLock &) = delete;
  WriteLock &operator=(const WriteLock &) = delete;

 private:
  int fd_;
};

}  // namespace

// A space would end the name early in the list's "NAME HASH" lines, and a leading '#' would turn
// the line into a comment; neither is among the allowed characters.
bool valid_device_name(std::string_view name) {
  if (name.empty() || name.size() > 40 || name[0] == '.' || name[0] == '-') return false;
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
    // Bytes above 127 are refused whether char is signed (they are negative) or not (they are
    // above '~').
    if (ch <= ' ' || ch > '~') return false;
  }
  return true;
}

// A key once read is kept. One of the wrong length is ignored, which leaves key_ empty; each byte
// takes two hex digits.
void DeviceList::read_key() {
  std::string hex;
  if (!key_.empty() || !read_file(path_ + ".key", &hex)) return;
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.pop_back();
  if (hex.size() == 2 * kAuthKeyBytes) key_ = hex;
}

bool DeviceList::need_key(std::string *err) {
  read_key();
  if (!key_.empty()) return true;
  std::string key = random_hex(kAuthKeyBytes);
  if (key.empty()) {
    *err = "no random source for the device list's key";
    return false;
  }
  // Made once: link() fails when another writer made it meanwhile, and
  // then that one's key is the key.
  std::string tmp = path_ + ".key." + std::to_string(getpid());
  if (!write_file(tmp, key + "\n", kSecretMode, err)) return false;
  if (link(tmp.c_str(), (path_ + ".key").c_str()) != 0 && errno != EEXIST) {
    *err = "cannot create " + path_ + ".key: " + strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  unlink(tmp.c_str());
  // Read back from the file instead of taking the local key, since another writer's may have won.
  read_key();
  if (key_.empty()) *err = "cannot read " + path_ + ".key";
  return !key_.empty();
}

void DeviceList::index() {
  by_hash_.clear();
  slow_.clear();
  for (size_t i = 0; i < entries_.size(); i++) {
    if (is_slow_hash(entries_[i].stored)) {
      slow_.push_back(i);
    } else {
      // For equal hashes emplace() keeps the first entry.
      by_hash_.emplace(entries_[i].stored, i);
    }
  }
}

bool DeviceList::load(std::string *err) {
  entries_.clear();
  read_key();
  struct stat st;
  // Looked at before the content is read: if the file is replaced in between, the older time stays
  // recorded and the next refresh() loads again.
  if (stat(path_.c_str(), &st) != 0) {  // no file yet: no devices
    mtime_ = {0, 0};
    // -1 stands for "no file", which refresh() tests.
    size_ = -1;
    index();
    return true;
  }
  std::string text;
  if (!read_file(path_, &text)) {
    *err = "cannot read " + path_;
    return false;
  }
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
    // Of two lines with the same name the first counts.
    if (valid_device_name(e.name) && !contains(e.name)) entries_.push_back(std::move(e));
  }
  index();
  return true;
}

void DeviceList::refresh() {
  struct stat st;
  bool exists = stat(path_.c_str(), &st) == 0;
  // There was no file and there still is none. One that has vanished since goes on to load(),
  // which empties the list.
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

std::string DeviceList::authenticate(std::string_view password, bool *slow) const {
  if (slow != nullptr) *slow = false;
  if (!key_.empty()) {
    std::string h = keyed_hash(key_, password);
    auto it = by_hash_.find(h);
    if (it != by_hash_.end() && secret_equal(entries_[it->second].stored, h)) {
      return entries_[it->second].name;
    }
  }
  // Older entries: every one is checked, so that the time taken does not
  // tell which matched.
  std::string found;
  for (size_t i : slow_) {
    // check_password() must stay on the left of &&: the other way round, the checks would stop
    // after the first match.
    if (check_password(password, entries_[i].stored) && found.empty()) found = entries_[i].name;
  }
  if (slow != nullptr) *slow = !found.empty();
  return found;
}

bool DeviceList::add(const std::string &name, const std::string &password, std::string *err) {
  return add({{name, password}}, err);
}

bool DeviceList::add(const std::vector<std::pair<std::string, std::string>> &devices,
                     std::string *err) {
  // Taken before load(), so that nobody can change the file between reading and saving it.
  WriteLock lock(path_);
  if (!load(err) || !need_key(err)) return false;
  size_t before = entries_.size();
  for (const auto &[name, password] : devices) {
    if (!valid_device_name(name)) {
      *err = "bad device name \"" + name +
             "\": use letters, digits, '.', '_' and '-' (1 to 40), not starting with '.' or '-'";
    } else if (!valid_device_password(password)) {
      *err = "bad password: 1 to 100 printable characters without spaces";
    } else if (contains(name)) {
      *err = "device " + name + " exists already";
    } else if (!authenticate(password).empty()) {
      *err = "another device has this password already";
    } else {
      entries_.push_back({name, keyed_hash(key_, password)});
      // Indexed at once, so that a password repeated within the same call is found by
      // authenticate() too.
      by_hash_.emplace(entries_.back().stored, entries_.size() - 1);
      continue;
    }
    // All or none: with 5 devices before and the third new one refused, the list goes from 7 back
    // to 5.
    entries_.resize(before);
    index();
    return false;
  }
  return save(err);
}

bool DeviceList::remove(const std::vector<std::string> &names, std::string *err) {
  WriteLock lock(path_);
  if (!load(err)) return false;
  for (const std::string &name : names) {
    // Searched by name in entries_, as erasing shifts the positions in the indexes; they are
    // rebuilt once after the loop. A name given twice is not found the second time, and then none
    // is removed.
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const DeviceEntry &e) { return e.name == name; });
    if (it == entries_.end()) {
      *err = "no device " + name;
      load(err);  // back to the file's list: all or none
      return false;
    }
    entries_.erase(it);
  }
  index();
  return save(err);
}

bool DeviceList::upgrade(const std::string &name, std::string_view password, std::string *err) {
  WriteLock lock(path_);
  if (!load(err) || !need_key(err)) return false;
  for (DeviceEntry &e : entries_) {
    // Checked again under the lock: since the login the device may have been removed, upgraded or
    // given another password.
    if (e.name == name && is_slow_hash(e.stored) && check_password(password, e.stored)) {
      e.stored = keyed_hash(key_, password);
      index();
      return save(err);
    }
  }
  return true;  // changed meanwhile: nothing to do
}

// Called with the write lock held. The first line begins with '#', which load() skips.
bool DeviceList::save(std::string *err) {
  std::string text = "# Devices of this cloud: name, then the password's hash.\n";
  for (const DeviceEntry &e : entries_) text += e.name + " " + e.stored + "\n";
  if (!write_file(path_, text, kSecretMode, err)) return false;
  struct stat st;
  // Records our own write, so that the next refresh() does not load it again.
  if (stat(path_.c_str(), &st) == 0) mtime_ = st.st_mtim, size_ = st.st_size;
  return true;
}

}  // namespace cloud
