/*
 * Creates the data directory, reads and replaces whole files in it, and turns the endpoints record
 * into text and back. Writers go through write_file(), which fills a temporary file and renames
 * it, so a reader polling with read_file() meets complete content. format_endpoints() and
 * parse_endpoints() must agree on the four keys; line_value() does the lookup for
 * parse_endpoints() and recorded_port().
 */
#include "data_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cloud {

bool make_dirs(const std::string &dir, std::string *err) {
  if (dir.empty()) {
    *err = "no data directory given";
    return false;
  }
  // Starts at 1 so that a leading '/' makes no empty part: "/a/b" creates "/a", then "/a/b".
  for (size_t pos = 1; pos <= dir.size(); pos++) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *err = "cannot create " + part + ": " + strerror(errno);
      return false;
    }
  }
  // EEXIST above is also what a plain file of that name gives, so the type is checked here.
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *err = dir + " is not a directory";
    return false;
  }
  return true;
}

std::string join(const std::string &dir, const char *name) {
  return dir + "/" + name;
}

bool read_file(const std::string &path, std::string *out) {
  FILE *fp = fopen(path.c_str(), "rb");
  if (fp == nullptr) return false;
  // Cleared only once the file is open: after a failed open, *out keeps its old content.
  out->clear();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) out->append(buf, n);
  // fread() returns 0 at the end and on an error alike; ferror() tells them apart.
  bool ok = !ferror(fp);
  fclose(fp);
  return ok;
}

bool write_file(const std::string &path, const std::string &data, mode_t mode, std::string *err) {
  std::string tmp = path + ".tmp";
  // A temporary file left by an interrupted run would make O_EXCL fail.
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, mode);
  if (fd < 0) {
    *err = "cannot create " + tmp + ": " + strerror(errno);
    return false;
  }
  fchmod(fd, mode);  // the umask may have narrowed it
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += (size_t) n;
  }
  // Synced before the rename, so that path never names data that has not reached the disk.
  bool ok = done == data.size() && fsync(fd) == 0;
  // close() stands first so that it runs even when ok is already false.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    *err = "cannot write " + path + ": " + strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::string operator_token_of(const std::string &data_dir) {
  const char *env = getenv("VELVO_CLOUD_TOKEN");
  // A variable set to nothing counts as not set.
  if (env != nullptr && *env != '\0') return env;
  std::string token;
  if (data_dir.empty() || !read_file(join(data_dir, kTokenFile), &token)) return "";
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) {
    token.pop_back();
  }
  return token;
}

std::string url_host(const std::string &host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string format_endpoints(const Endpoints &e) {
  return "api " + e.api + "\ndevice " + e.device + "\nsntp " + e.sntp + "\nca " + e.ca + "\n";
}

namespace {

// The value of text's "KEY VALUE" line, "" when there is none.
std::string line_value(const std::string &text, const std::string &key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // The space must follow the key at once, so "api" does not match a line "apix 1". The first
    // matching line wins.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ' ') {
      return line.substr(key.size() + 1);
    }
  }
  return "";
}

}  // namespace

bool parse_endpoints(const std::string &text, Endpoints *e) {
  e->api = line_value(text, "api");
  e->device = line_value(text, "device");
  e->sntp = line_value(text, "sntp");
  e->ca = line_value(text, "ca");
  return !e->api.empty() && !e->device.empty() && !e->sntp.empty() && !e->ca.empty();
}

long recorded_port(const std::string &text, const char *key) {
  std::string v = line_value(text, key);
  char *end = nullptr;
  long port = strtol(v.c_str(), &end, 10);
  // The whole value must be a number from 1 to 65535: "8443" gives 8443, while "8443x" and "70000"
  // give 0.
  return !v.empty() && *end == '\0' && port > 0 && port < 65536 ? port : 0;
}

}  // namespace cloud
