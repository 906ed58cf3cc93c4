// Masking of password values in text bound for a log: cloud frames, the
// provisioning body and configuration lines.
#include <string.h>

#include <algorithm>
#include <vector>

#include "agent_internal.h"

namespace velvo {
namespace {

constexpr const char *kSecretEntries[] = {"device.pass", "wifi.sta.pass"};
constexpr const char kMask[] = "***";
constexpr std::string_view kConfigName = "velvo.cfg";

// The configuration file and its companion hold the password.
bool is_config_file(std::string_view name) {
  return name.substr(0, kConfigName.size()) == kConfigName;
}

struct span {
  size_t off, len;
};

// Where the value at path lies in obj, when there is one.
bool locate(std::string_view obj, const char *path, span *out) {
  const char *p = nullptr;
  int n = 0;
  if (tarn_find(obj.data(), (int) obj.size(), path, &p, &n) == TARN_TOKEN_NONE || n <= 0) {
    return false;
  }
  *out = {(size_t) (p - obj.data()), (size_t) n};
  return true;
}

// The decoded string at path ("" when it is none or does not fit).
std::string string_at(std::string_view obj, const char *path) {
  char buf[64];
  int n = tarn_get_string(obj.data(), (int) obj.size(), path, buf, sizeof(buf));
  return n >= 0 ? std::string(buf, (size_t) n) : std::string();
}

// Values in a JSON object that carry a password: the value of a password
// entry being set, file data of the configuration, the provisioning
// password.
std::vector<span> secret_values(std::string_view obj) {
  std::vector<span> found;
  span s;
  if (is_secret_entry(string_at(obj, "$.params.name")) && locate(obj, "$.params.value", &s)) {
    found.push_back(s);
  }
  if (is_config_file(string_at(obj, "$.params.filename")) && locate(obj, "$.params.data", &s)) {
    found.push_back(s);
  }
  if (is_config_file(string_at(obj, "$.result.filename")) && locate(obj, "$.result.data", &s)) {
    found.push_back(s);
  }
  if (locate(obj, "$.pass", &s)) found.push_back(s);
  return found;
}

// Masks the values of a JSON object starting at the first '{' of text.
void mask_json(std::string &text) {
  size_t start = text.find('{');
  if (start == std::string::npos) return;
  std::string_view obj(text.data() + start, text.size() - start);
  int end = tarn(obj.data(), (int) obj.size(), nullptr, nullptr);
  if (end <= 0) return;
  obj = obj.substr(0, (size_t) end);
  std::vector<span> found = secret_values(obj);
  // From the back, so that earlier offsets stay valid.
  std::sort(found.begin(), found.end(), [](span a, span b) { return a.off > b.off; });
  for (const span &s : found) text.replace(start + s.off, s.len, std::string("\"") + kMask + "\"");
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Masks "NAME VALUE" configuration lines of password entries: the value
// runs to the end of the line.
void mask_lines(std::string &text) {
  for (const char *name : kSecretEntries) {
    size_t len = strlen(name);
    for (size_t pos = text.find(name); pos != std::string::npos; pos = text.find(name, pos + 1)) {
      size_t value = pos + len + 1;
      if ((pos > 0 && !is_blank(text[pos - 1])) || value > text.size() || text[value - 1] != ' ') {
        continue;
      }
      size_t end = text.find_first_of("\r\n", value);
      if (end == std::string::npos) end = text.size();
      if (end > value) text.replace(value, end - value, kMask);
    }
  }
}

}  // namespace

bool is_secret_entry(std::string_view name) {
  return std::find(std::begin(kSecretEntries), std::end(kSecretEntries), name) !=
         std::end(kSecretEntries);
}

std::string mask_secrets(std::string_view text) {
  std::string out(text);
  mask_json(out);
  mask_lines(out);
  return out;
}

}  // namespace velvo
