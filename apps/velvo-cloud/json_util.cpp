/*
 * Reads and prints JSON held in std::string through the tarn library, copying each result out of
 * the library's or the caller's memory. Text the library prints grows in a heap buffer that is
 * copied and then freed here.
 */
#include "json_util.h"

#include <stdarg.h>
#include <stdlib.h>

#include <vector>

#include "tarn.h"

namespace cloud {

std::string jprintf(const char *fmt, ...) {
  // Stays null when nothing is printed, which gives an empty string; free accepts null.
  char *buf = nullptr;
  va_list ap;
  va_start(ap, fmt);
  tarn_vprintf(tarn_print_dynamic_buf, &buf, fmt, &ap);
  va_end(ap);
  std::string s = buf != nullptr ? buf : "";
  free(buf);
  return s;
}

std::string json_raw(std::string_view json, const char *path) {
  const char *p = nullptr;
  int n = 0;
  if (tarn_find(json.data(), (int) json.size(), path, &p, &n) == TARN_TOKEN_NONE) return "";
  return std::string(p, (size_t) n);
}

bool json_string(std::string_view json, const char *path, std::string *out) {
  std::vector<char> buf(json.size() + 1);
  int n = tarn_get_string(json.data(), (int) json.size(), path, buf.data(), (int) buf.size());
  // A length of 0 is an empty string and counts as found; on failure *out keeps its old value.
  if (n < 0) return false;
  out->assign(buf.data(), (size_t) n);
  return true;
}

std::string json_string(std::string_view json, const char *path) {
  std::string s;
  return json_string(json, path, &s) ? s : "";
}

bool json_number(std::string_view json, const char *path, double *v) {
  return tarn_get_number(json.data(), (int) json.size(), path, v) == 1;
}

std::string json_compact(std::string_view json) {
  char *buf = nullptr;
  int n = tarn_pretty(json.data(), (int) json.size(), "", tarn_print_dynamic_buf, &buf);
  // What was printed before an error is thrown away, so a caller never gets half a value.
  std::string s = n > 0 && buf != nullptr ? buf : "";
  free(buf);
  return s;
}

std::string error_json(int code, const std::string &message) {
  return jprintf("{%Q:{%Q:%d,%Q:%Q}}", "error", "code", code, "message", message.c_str());
}

}  // namespace cloud
