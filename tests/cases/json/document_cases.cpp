// Whole-document tools: merge, pretty-print and glob matching.
#include "cases.h"

#include <cstring>
#include <string>

#include "../../json/json_test_util.h"

namespace {

std::string merge(const std::string &a, const std::string &b, int *count = nullptr) {
  std::string out;
  int n = tarn_merge(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), jt::string_sink, &out);
  if (count != nullptr) *count = n;
  return out;
}

void Merge_Cases() {
  struct Case {
    const char *a, *b, *want;
  } cases[] = {
      {"{\"a\":1,\"b\":2,\"c\":{\"x\":1}}", "{\"b\":null,\"c\":{\"y\":2},\"d\":4}",
       "{\"a\":1,\"c\":{\"x\":1,\"y\":2},\"d\":4}"},
      {"{\"a\":1}", "{}", "{\"a\":1}"},
      {"{}", "{\"a\":[1, 2]}", "{\"a\":[1, 2]}"},           // values copied byte for byte
      {"{\"a\":{\"x\":1}}", "{\"a\":[2]}", "{\"a\":[2]}"},  // not both objects: replaced
      {"{\"a\":[1]}", "{\"a\":{\"x\":2}}", "{\"a\":{\"x\":2}}"},
      {"{\"a\":{\"b\":{\"c\":1,\"d\":2}}}", "{\"a\":{\"b\":{\"d\":null,\"e\":3}}}",
       "{\"a\":{\"b\":{\"c\":1,\"e\":3}}}"},
      {"{\"a\":1}", "{\"z\":null}", "{\"a\":1}"},  // a null for a missing key adds nothing
      {"{ \"a\" : 1 , \"b\" : \"x\" }", "{\"b\":true}", "{\"a\":1,\"b\":true}"},
      // Keys are compared as written: dots, brackets and backslashes are
      // ordinary key characters, and a key is never matched inside a value.
      {"{\"a.b\":1,\"c[0]\":2}", "{\"a.b\":3,\"c[0]\":null}", "{\"a.b\":3}"},
      {"{\"a\":{\"b\":1}}", "{\"a.b\":2}", "{\"a\":{\"b\":1},\"a.b\":2}"},
      {"{\"k\\\"\":1}", "{\"k\\\"\":2}", "{\"k\\\"\":2}"},
      {"{\"x\":{\"a\":1}}", "{\"a\":2}", "{\"x\":{\"a\":1},\"a\":2}"},
  };
  for (const Case &c : cases) {
    int count = -1;
    CASE_EQ(merge(c.a, c.b, &count), c.want, vc::show(c.a) + " + " + vc::show(c.b));
    CASE_EQ(count, static_cast<int>(std::strlen(c.want)));
  }
  int count = -1;
  CASE_EQ(merge("{", "{\"a\":1}", &count), "");
  CASE_EQ(count, 0);
}

std::string pretty(const std::string &s, const char *pad, int *count = nullptr) {
  std::string out;
  int n = tarn_pretty(s.data(), static_cast<int>(s.size()), pad, jt::string_sink, &out);
  if (count != nullptr) *count = n;
  return out;
}

void Pretty_IndentAndCompact() {
  struct Case {
    const char *in, *pad, *want;
  } cases[] = {
      {"{\"a\":1,\"b\":[1,2],\"c\":{}}", "  ",
       "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": {}\n}"},
      {"{\"a\":1,\"b\":[1,2],\"c\":{}}", "", "{\"a\":1,\"b\":[1,2],\"c\":{}}"},
      {" [ 1 ,\n\t\"a b\" , [ ] ] trailing", "", "[1,\"a b\",[]]"},
      {"[{\"k\":[]}]", "\t", "[{\n\t\t\"k\": []\n\t}\n]"},
      {"{\"a\":1}", nullptr, "{\"a\":1}"},
      {"\"s\"", "  ", "\"s\""},
  };
  for (const Case &c : cases) {
    int count = -1;
    CASE_EQ(pretty(c.in, c.pad, &count), c.want, vc::show(c.in));
    CASE_EQ(count, static_cast<int>(std::strlen(c.want)), vc::show(c.in));
  }
  int count = 0;
  CASE_EQ(pretty("[1,", "  ", &count), "[\n  1,\n  ");  // printed output stays printed
  CASE_EQ(count, -1);
  pretty("{\"a\" 1}", "", &count);
  CASE_EQ(count, -1);
}

void Globmatch_Cases() {
  struct Case {
    const char *pattern, *text;
    int want;
  } cases[] = {
      {"Sys.*", "Sys.GetInfo", 1},
      {"*", "", 1},
      {"", "", 1},
      {"", "a", 0},
      {"a", "", 0},
      {"a*b", "a/b", 0},
      {"a#b", "a/b", 1},
      {"F?.List", "FS.List", 1},
      {"F?.List", "F.List", 0},
      {"#ab", "xa/ab", 0},  // '#' crosses '/' only right after it
      {"#", "a/b/c", 1},
      {"a#", "a/b", 1},
      {"*.c", "a/b.c", 0},
      {"*ab", "xa", 0},
      {"*ab", "xxab", 1},
      {"a*", "abc", 1},
      {"a*c", "abbbc", 1},
      {"abc", "abd", 0},
      {"abc", "ABC", 0},  // case-sensitive
      {"ab", "abc", 0},
      {"abc", "ab", 0},
      {"*.*", "FS.Get", 1},
      {"?", "/", 1},
      // Wildcard bytes in the text: these once restarted for ever.
      {"Sys.*", "Sys.a*b", 1},
      {"Get#", "Get.s#,x", 1},
      {"a*c", "a*b", 0},
  };
  for (const Case &c : cases)
    CASE_EQ(tarn_globmatch(c.pattern, static_cast<int>(std::strlen(c.pattern)), c.text,
                           static_cast<int>(std::strlen(c.text))),
            c.want, vc::show(c.pattern) + " ~ " + vc::show(c.text));
}

}  // namespace

VC_GROUP(document_cases,
         {"Merge", "Cases", Merge_Cases},
         {"Pretty", "IndentAndCompact", Pretty_IndentAndCompact},
         {"Globmatch", "Cases", Globmatch_Cases});
