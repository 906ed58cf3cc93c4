// The networking library's compact JSON getter over arbitrary text and
// paths. Input: one option byte (kept for the seed format the JSON target
// shares), a path up to the first line feed, then the JSON text.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "cx.h"
#include "fuzz_input.h"
#include "tarn.h"

namespace {

void check_path(std::string_view json, const char *path) {
  cx_str j = cx_str_n(json.data(), json.size());
  int toklen = -1;
  int off = cx_json_get(json.data(), (int) json.size(), path, &toklen);
  VF_CHECK(off >= CX_JSON_NOT_FOUND);
  if (off >= 0) VF_CHECK(toklen > 0 && (size_t) off + (size_t) toklen <= json.size());
  VF_CHECK(cx_json_get(json.data(), (int) json.size(), path, nullptr) == off);

  double d;
  bool b;
  bool is_num = cx_json_get_num(j, path, &d);
  VF_CHECK(!is_num || off >= 0);
  (void) cx_json_get_bool(j, path, &b);
  long l = cx_json_get_long(j, path, 7);
  VF_CHECK(is_num || l == 7);

  char *str = cx_json_get_str(j, path);
  if (str != nullptr) {
    VF_CHECK(off >= 0 && json[(size_t) off] == '"' && strlen(str) <= (size_t) toklen);
    free(str);
  }
  int n = -1;
  char *bin = cx_json_get_b64(j, path, &n);
  if (bin != nullptr) {
    VF_CHECK(n >= 0 && n <= toklen);
    free(bin);
  }
  n = -1;
  bin = cx_json_get_hex(j, path, &n);
  if (bin != nullptr) {
    VF_CHECK(n >= 0 && 2 * n <= toklen);
    free(bin);
  }
}

// A top-level string decodes the same way in both JSON readers.
void check_against_tarn(std::string_view json) {
  size_t i = 0;
  while (i < json.size() && strchr(" \t\r\n", json[i]) != nullptr && json[i] != '\0') i++;
  if (i == json.size() || json[i] != '"') return;
  char *mine = cx_json_get_str(cx_str_n(json.data(), json.size()), "$");
  std::unique_ptr<char[]> theirs(new char[json.size() + 1]);
  int r = tarn_get_string(json.data(), (int) json.size(), "$", theirs.get(), (int) json.size() + 1);
  VF_CHECK((mine != nullptr) == (r >= 0));
  // Both terminate the decoded bytes (which may hold a NUL of their own).
  if (mine != nullptr) VF_CHECK(memcmp(mine, theirs.get(), (size_t) r + 1) == 0);
  free(mine);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vf::Input in(data, size);
  (void) in.byte();
  std::string path(in.until('\n'));
  std::string_view text = in.rest();
  // An exact copy, not terminated: nothing may read past the length.
  std::vector<char> exact(text.begin(), text.end());
  std::string_view json(exact.data(), exact.size());

  static const char *const kPaths[] = {"$", "$.a", "$[0]", "$.a.b", "$.list[1].name", "$[2]", "$.s"};
  check_path(json, path.c_str());
  for (const char *p : kPaths) check_path(json, p);
  check_against_tarn(json);
  return 0;
}
