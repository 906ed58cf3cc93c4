// The configuration store: "name value" lines in "velvo.cfg" in the data
// directory. Every update writes a new file beside it and renames it over
// the old one, so the device always has a whole configuration.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "agent_internal.h"
#include "fs/fs_internal.h"

namespace {

constexpr const char *kConfigFile = "velvo.cfg";

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A line as lookups read it: a name, blanks, and a value running to CR or
// LF. False for comments and for lines without a value.
bool split_entry(std::string_view line, std::string_view *name, std::string_view *value) {
  size_t i = 0;
  while (i < line.size() && is_blank(line[i])) i++;
  size_t start = i;
  while (i < line.size() && !is_blank(line[i])) i++;
  *name = line.substr(start, i - start);
  while (i < line.size() && is_blank(line[i])) i++;
  start = i;
  while (i < line.size() && line[i] != '\r' && line[i] != '\n') i++;
  *value = line.substr(start, i - start);
  return !name->empty() && !value->empty() && (*name)[0] != '#';
}

// Names are one word; values are one line. Anything else could add lines
// (another "device.pass") to the file.
bool valid_entry(const char *name, const char *value) {
  if (name == nullptr || *name == '\0') return false;
  for (const char *p = name; *p != '\0'; p++) {
    if (is_blank(*p)) return false;
  }
  return value == nullptr || strpbrk(value, "\r\n") == nullptr;
}

// The whole file, read at once (it is small), split into lines with their
// line feeds; lines are whole whatever their length, so that a long entry
// is never split into two.
class LineReader {
 public:
  explicit LineReader(char *text, size_t size) : text_(text), rest_(text, size) {}
  ~LineReader() { free(text_); }
  LineReader(const LineReader &) = delete;
  LineReader &operator=(const LineReader &) = delete;
  bool next(std::string_view *line) {
    if (rest_.empty()) return false;
    size_t n = rest_.find('\n');
    n = n == std::string_view::npos ? rest_.size() : n + 1;
    *line = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }

 private:
  char *text_;
  std::string_view rest_;
};

// The lines of text with name set to value (deleted when value is empty):
// the first line of name is replaced in place, later ones are dropped.
std::string rewrite(LineReader &in, const char *name, const char *value) {
  std::string_view key(name), line;
  bool has_value = value != nullptr && *value != '\0', done = false;
  std::string out, entry = has_value ? std::string(name) + " " + value + "\n" : "";
  while (in.next(&line)) {
    if (line.size() > key.size() && line.substr(0, key.size()) == key &&
        line[key.size()] == ' ') {
      if (!done) out += entry;
      done = true;
      continue;
    }
    out += line;
    if (line.back() != '\n') out += '\n';  // a last line without one
  }
  if (!done) out += entry;
  return out;
}

}  // namespace

extern "C" int VelvoConfigGet(const char *name, char *buf, size_t bufsize) {
  velvo::AgentLock lock;
  std::string path = velvo::data_path(kConfigFile);
  size_t size = 0;
  char *text = cx_file_read(velvo_port_fs(), path.c_str(), &size);
  if (text == nullptr) {
    CX_DEBUG(("%s: cannot open config file: %d", name, errno));
    return -1;
  }
  int result = -3;
  std::string_view line, k, v;
  LineReader reader(text, size);
  while (reader.next(&line)) {
    line = line.substr(0, strnlen(line.data(), line.size()));  // text ends at a NUL
    if (!split_entry(line, &k, &v) || k != name) continue;
    if (v.size() < bufsize) {
      memcpy(buf, v.data(), v.size());
      buf[v.size()] = '\0';
      result = 0;
    } else {
      CX_ERROR(("%s: dest buffer is too small", name));
      result = -2;
    }
    break;
  }
  return result;
}

extern "C" int VelvoConfigSet(const char *name, const char *value) {
  if (!valid_entry(name, value)) return -1;
  velvo::AgentLock lock;
  const cx_fs *fs = velvo_port_fs();
  std::string path = velvo::data_path(kConfigFile), tmp = path + ".tmp";
  size_t size = 0;
  char *text = cx_file_read(fs, path.c_str(), &size);
  // A file that exists but cannot be read must not be replaced by one
  // holding this entry alone.
  if (text == nullptr && errno != ENOENT) {
    CX_ERROR(("%s: cannot read config file: %d", name, errno));
    return -1;
  }
  LineReader in(text, size);
  // Opening for writing appends: a stale temporary file goes first.
  fs->rm(tmp.c_str());
  void *out = fs->op(tmp.c_str(), CX_FS_WRITE);
  // It holds the device password: owner only.
  if (out == nullptr || !fs_owner_only(fs, out)) {
    CX_ERROR(("%s: cannot create %s: %d", name, tmp.c_str(), errno));
    if (out != nullptr) fs->cl(out);
    return -1;
  }
  std::string data = rewrite(in, name, value);
  bool ok = fs->wr(out, data.data(), data.size()) == data.size() && fs_flush(fs, out);
  int err = errno;
  fs->cl(out);
  // The rename replaces the file in one step: a crash leaves the old
  // configuration or the new one.
  if (!ok || !fs->mv(tmp.c_str(), path.c_str())) {
    if (ok) err = errno;
    // A console "set" has no other word of it. The old file stays.
    CX_ERROR(("%s: cannot write config file: %d", name, err));
    fs->rm(tmp.c_str());
    return -1;
  }
  fs_sync_dir(fs, velvo::data_dir().c_str());
  return 0;
}

extern "C" int VelvoConfigReset(void) {
  velvo::AgentLock lock;
  CX_ERROR(("%s", "Resetting config"));
  VelvoConfigSet("wifi.sta.ssid", nullptr);
  VelvoConfigSet("wifi.sta.pass", nullptr);
  VelvoConfigSet("device.public_key", nullptr);
  return 0;
}
