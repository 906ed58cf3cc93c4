// The agent's configuration lookups over an arbitrary configuration file,
// and an update followed by a lookup of what it wrote. Input: an option
// byte (buffer size; bit 7 also runs the update), a name up to the first
// line feed, a value up to the next one, then the file's bytes.
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <string_view>

#include "fuzz_agent.h"
#include "fuzz_input.h"
#include "velvo.h"

namespace {

void write_file(const std::string &path, std::string_view bytes) {
  FILE *fp = fopen(path.c_str(), "wb");
  VF_CHECK(fp != nullptr);
  VF_CHECK(fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size());
  VF_CHECK(fclose(fp) == 0);
}

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void check_get(const char *name, size_t size) {
  std::unique_ptr<char[]> buf(new char[size + 1]);
  memset(buf.get(), 'x', size + 1);
  int r = VelvoConfigGet(name, buf.get(), size);
  VF_CHECK(r == 0 || r == -2 || r == -3);
  if (r != 0) {
    VF_CHECK(buf[0] == 'x');  // untouched unless the value fits
    return;
  }
  size_t n = strnlen(buf.get(), size);
  VF_CHECK(n < size && strpbrk(buf.get(), "\r\n") == nullptr);
  VF_CHECK(n > 0 && !is_blank(buf[0]));
}

// Lines an update leaves alone although lookups read them as entries of
// name: indented ones, and ones whose separator is a blank other than a
// space. With one of them in the file a lookup may still see it first.
bool has_hidden_entry(std::string_view file, std::string_view name) {
  while (!file.empty()) {
    size_t nl = file.find('\n');
    std::string_view line = file.substr(0, nl);
    file = nl == std::string_view::npos ? std::string_view() : file.substr(nl + 1);
    size_t i = 0;
    while (i < line.size() && is_blank(line[i])) i++;
    std::string_view rest = line.substr(i);
    if (rest.size() > name.size() && rest.substr(0, name.size()) == name && is_blank(rest[name.size()]) &&
        !(i == 0 && rest[name.size()] == ' ')) {
      return true;
    }
  }
  return false;
}

// A value as lookups give it back: one line, not starting with a blank.
bool reads_back(std::string_view value) {
  return !value.empty() && !is_blank(value[0]) && value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool quiet = [] {
    cx_log_set("0");
    return true;
  }();
  (void) quiet;
  const std::string &dir = vf::agent_data_dir();
  vf::Input in(data, size);
  uint8_t opt = in.byte();
  std::string name(in.until('\n')), value(in.until('\n'));
  std::string_view file = in.rest();
  write_file(dir + "/velvo.cfg", file);

  size_t bufsize = (size_t) (opt & 0x3f) + 1;
  static const char *const kNames[] = {"device.pass", "velvo.url", "debug.level", "wifi.sta", "#x", "a"};
  for (const char *n : kNames) check_get(n, bufsize);
  if (name.find('\0') != std::string::npos) return 0;
  check_get(name.c_str(), bufsize);

  if (!(opt & 0x80) || value.find('\0') != std::string::npos) return 0;
  int set = VelvoConfigSet(name.c_str(), value.c_str());
  bool valid = !name.empty() && name.find_first_of(" \t\n\v\f\r") == std::string::npos &&
               value.find_first_of("\r\n") == std::string::npos;
  VF_CHECK(set == (valid ? 0 : -1));
  if (set != 0 || name[0] == '#' || has_hidden_entry(file, name)) return 0;
  char back[300];
  int r = VelvoConfigGet(name.c_str(), back, sizeof(back));
  if (value.empty()) {
    VF_CHECK(r == -3);
  } else if (reads_back(value) && value.size() < sizeof(back)) {
    VF_CHECK(r == 0 && value == back);
  }
  return 0;
}
