// The configuration store: "name value" lines in "velvo.cfg" in the data
// directory. Every update writes a new file beside it and renames it over
// the old one, so the device always has a whole configuration.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "agent_internal.h"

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

// Lines are read whole, whatever their length, so that a long entry is
// never split into two.
class LineReader {
 public:
  explicit LineReader(FILE *fp) : fp_(fp) {}
  ~LineReader() { free(line_); }
  LineReader(const LineReader &) = delete;
  LineReader &operator=(const LineReader &) = delete;
  bool next(std::string_view *line) {
    if (fp_ == nullptr) return false;
    ssize_t n = getline(&line_, &cap_, fp_);
    if (n <= 0) return false;
    *line = std::string_view(line_, (size_t) n);
    return true;
  }

 private:
  FILE *fp_;
  char *line_ = nullptr;
  size_t cap_ = 0;
};

// Copies in to out with name set to value (deleted when value is empty):
// the first line of name is replaced in place, later ones are dropped.
void rewrite(FILE *in, FILE *out, const char *name, const char *value) {
  std::string_view key(name), line;
  bool has_value = value != nullptr && *value != '\0', done = false;
  LineReader reader(in);
  while (reader.next(&line)) {
    if (line.size() > key.size() && line.substr(0, key.size()) == key &&
        line[key.size()] == ' ') {
      if (!done && has_value) fprintf(out, "%s %s\n", name, value);
      done = true;
      continue;
    }
    fwrite(line.data(), 1, line.size(), out);
    if (line.back() != '\n') fputc('\n', out);  // a last line without one
  }
  if (!done && has_value) fprintf(out, "%s %s\n", name, value);
}

void sync_dir(const std::string &dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

}  // namespace

extern "C" int VelvoConfigGet(const char *name, char *buf, size_t bufsize) {
  velvo::AgentLock lock;
  std::string path = velvo::data_path(kConfigFile);
  FILE *fp = fopen(path.c_str(), "r");
  if (fp == nullptr) {
    CX_DEBUG(("%s: cannot open config file: %d", name, errno));
    return -1;
  }
  int result = -3;
  std::string_view line, k, v;
  LineReader reader(fp);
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
  fclose(fp);
  return result;
}

extern "C" int VelvoConfigSet(const char *name, const char *value) {
  if (!valid_entry(name, value)) return -1;
  velvo::AgentLock lock;
  std::string path = velvo::data_path(kConfigFile), tmp = path + ".tmp";
  FILE *in = fopen(path.c_str(), "r");
  // A file that exists but cannot be read must not be replaced by one
  // holding this entry alone.
  if (in == nullptr && errno != ENOENT) {
    CX_ERROR(("%s: cannot read config file: %d", name, errno));
    return -1;
  }
  // It holds the device password: owner only.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FILE *out = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (out == nullptr) {
    CX_ERROR(("%s: cannot create %s: %d", name, tmp.c_str(), errno));
    if (fd >= 0) close(fd);
    if (in != nullptr) fclose(in);
    return -1;
  }
  fchmod(fd, 0600);  // also when an old temporary file was reused
  rewrite(in, out, name, value);
  bool ok = in == nullptr || !ferror(in);
  if (in != nullptr) fclose(in);
  ok = !ferror(out) && fflush(out) == 0 && fsync(fd) == 0 && ok;
  ok = fclose(out) == 0 && ok;
  // The rename replaces the file in one step: a crash leaves the old
  // configuration or the new one.
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    // A console "set" has no other word of it. The old file stays.
    CX_ERROR(("%s: cannot write config file: %d", name, errno));
    remove(tmp.c_str());
    return -1;
  }
  sync_dir(velvo::data_dir());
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
