/*
 * Reads and prints JSON held in std::string through the tarn library. The reading functions give
 * the library a text and a path and turn its answer into a copy, so no result points into the
 * caller's text. Arrays are cut into elements by a callback that follows the nesting depth during
 * a single walk. Printing goes through jprintf, which error_json builds on.
 */
#include "json_util.h"

#include <stdarg.h>
#include <stdlib.h>

#include <vector>

#include "tarn.h"

namespace cloud {

namespace {

// Appends to a std::string: in linear time, where the library's heap
// string measures itself at every piece (a device listing of a thousand
// devices is some 200 KB).
int print_to_string(const char *ptr, int len, void *userdata) {
  if (len <= 0) return 0;
  static_cast<std::string *>(userdata)->append(ptr, (size_t) len);
  return len;
}

}  // namespace

std::string jprintf(const char *fmt, ...) {
  std::string s;
  va_list ap;
  va_start(ap, fmt);
  tarn_vprintf(print_to_string, &s, fmt, &ap);
  va_end(ap);
  return s;
}

std::string json_raw(std::string_view json, const char *path) {
  const char *p = nullptr;
  int n = 0;
  if (tarn_find(json.data(), (int) json.size(), path, &p, &n) == TARN_TOKEN_NONE) return "";
  return std::string(p, (size_t) n);
}

bool json_string(std::string_view json, const char *path, std::string *out) {
  // Decoding never lengthens a JSON string, so the size of the whole text is enough; the extra
  // byte leaves room for a terminator and keeps the buffer from being empty.
  std::vector<char> buf(json.size() + 1);
  int n = tarn_get_string(json.data(), (int) json.size(), path, buf.data(), (int) buf.size());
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
  std::string s = n > 0 && buf != nullptr ? buf : "";
  free(buf);
  return s;
}

namespace {

struct Splitter {
  int depth = 0, start = -1;
  std::vector<std::string> *out;
};

// An element starts at depth 1 and ends when the depth is 1 again. In [1,{"a":2}] the 1 starts and
// ends in one call; the { sets start and raises the depth to 2, where the key and the 2 are passed
// over, and the } lowers it to 1 and cuts out the whole object.
int split_cb(int tok, const char *s, int off, int len, void *ud) {
  Splitter *sp = static_cast<Splitter *>(ud);
  bool open = tok == '{' || tok == '[', close = tok == '}' || tok == ']';
  if (close) sp->depth--;
  if (sp->depth == 1 && tok != ',' && tok != ']' && sp->start < 0) sp->start = off;
  if (open) sp->depth++;
  if (sp->depth == 1 && sp->start >= 0 && tok != ',' && (close || !open)) {
    sp->out->emplace_back(s + sp->start, (size_t) (off + len - sp->start));
    sp->start = -1;
  }
  return 0;
}

}  // namespace

std::vector<std::string> json_elements(std::string_view json, const char *path) {
  std::vector<std::string> out;
  const char *p = nullptr;
  int n = 0;
  if (tarn_find(json.data(), (int) json.size(), path, &p, &n) != '[') return out;
  Splitter sp;
  sp.out = &out;
  tarn(p, n, split_cb, &sp);
  return out;
}

std::string error_json(int code, const std::string &message) {
  return jprintf("{%Q:{%Q:%d,%Q:%Q}}", "error", "code", code, "message", message.c_str());
}

}  // namespace cloud
