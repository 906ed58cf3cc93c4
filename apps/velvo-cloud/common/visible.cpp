/*
 * Runs text through the networking library's escaping printers and collects their output,
 * character by character, in a std::string.
 */
#include "visible.h"

#include "cx.h"

namespace cloud {
namespace {

void append(char ch, void *param) {
  static_cast<std::string *>(param)->push_back(ch);
}

std::string printed(cx_pm_t printer, std::string_view text) {
  std::string s;
  s.reserve(text.size());
  cx_rprintf(append, &s, "%M", printer, (int) text.size(), text.data());
  return s;
}

}  // namespace

std::string visible(std::string_view text) {
  return printed(cx_print_visible, text);
}

std::string json_visible(std::string_view json) {
  return printed(cx_print_visible_json, json);
}

std::string json_quoted(std::string_view text) {
  std::string q = "\"";
  q.reserve(text.size() + 2);
  for (char ch : text) {
    // Only quote and backslash are escaped here, before json_visible runs; in the other order the
    // backslashes of its own escapes would be doubled.
    if (ch == '"' || ch == '\\') q += '\\';
    q += ch;
  }
  return json_visible(q + "\"");
}

}  // namespace cloud
