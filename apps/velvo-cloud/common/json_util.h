// Small conveniences over the JSON library for std::string texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cloud {

// tarn_printf into a std::string.
std::string jprintf(const char *fmt, ...);
// The raw text of the value at path ("" when there is none).
std::string json_raw(std::string_view json, const char *path);
// The decoded string at path; false when there is none or it is no string.
bool json_string(std::string_view json, const char *path, std::string *out);
std::string json_string(std::string_view json, const char *path);  // "" if none
bool json_number(std::string_view json, const char *path, double *v);
// The value re-printed without white space; "" when it is not valid JSON.
std::string json_compact(std::string_view json);
// The elements of the array at path, in one pass ("" path elements: none
// when there is no array).
std::vector<std::string> json_elements(std::string_view json, const char *path);
// {"error":{"code":CODE,"message":MESSAGE}}
std::string error_json(int code, const std::string &message);

}  // namespace cloud
