// The compact JSON getter: the path scan with its error results, and the
// typed getters built on it.
#include "cases.h"
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cx.h"

namespace {

// The result only points into s, so s must outlive its use. A temporary made in a call's argument
// lasts until the full expression ends, which is enough for the getters here.
cx_str S(const std::string &s) { return cx_str{s.data(), s.size()}; }

// The value the scan found, or "error N".
std::string get(const std::string &json, const char *path) {
  // A length no scan can produce: if the getter succeeds without setting len, the check for a
  // positive length fails.
  int len = -7;
  int off = cx_json_get(json.data(), (int) json.size(), path, &len);
  // Offsets start at 0, so a negative result can only be an error code. Turning it into text lets
  // one string comparison cover both outcomes.
  if (off < 0) return "error " + std::to_string(off);
  CASE_TRUE(len > 0, vc::show(json) + " " + vc::show(path));
  // Offset and length together must stay inside the text, otherwise substr would quietly shorten
  // the value and hide the overrun.
  CASE_TRUE((size_t) off + len <= json.size(), vc::show(json) + " " + vc::show(path));
  return json.substr(off, len);
}

// Must build the same text as the error branch of get(), because the two are compared as strings.
std::string err(int code) { return "error " + std::to_string(code); }

// Values come back as raw JSON text: strings keep their quotes and containers their brackets.
// Indexes count direct elements only, so $[1] in [[1,[2,{"z":[]}]],4] is 4. Whitespace between
// tokens is skipped and does not become part of a selected member or element.
void JsonGet_FindsValuesAtPaths() {
  const std::string doc = "{\"a\":[1,2,{\"b\":true}]}";
  const struct {
    std::string json;
    const char *path;
    std::string want;
  } cases[] = {
      {"1", "$", "1"},
      {doc, "$", doc},
      {doc, "$.a[2].b", "true"},
      {doc, "$.a", "[1,2,{\"b\":true}]"},
      {doc, "$.a[0]", "1"},
      {doc, "$.a[2]", "{\"b\":true}"},
      {"{\"a\":1,\"ab\":2}", "$.ab", "2"},
      {"{\"a\":1,\"ab\":2}", "$.a", "1"},
      {"{\"a\":1,\"a\":2}", "$.a", "1"},  // the first of duplicate keys
      {"[1,2,3]", "$[2]", "3"},
      {" {\n\t\"a\" : [ 1 ,\r \"x y\" ] } ", "$.a[1]", "\"x y\""},
      {"{\"a\\\"b\":1}", "$.a\\\"b", "1"},  // keys compared as written
      {"{\"s\":\"q\\\"}\\\\\",\"t\":2}", "$.t", "2"},  // escaped quote and backslash in a string
      {"{\"a\":[],\"b\":{},}", "$.b", "{}"},  // empty containers, comma before '}'
      {"[1,2,]", "$[1]", "2"},
      {"{\"q\":{\"a\":1},\"a\":2}", "$.a", "2"},  // a deeper key of the same name is not a member
      {"{\"x\":[{\"k\":1}],\"k\":2}", "$.x[0].k", "1"},
      {"[[1,2],[3]]", "$[1][0]", "3"},
      {"[[1,[2,{\"z\":[]}]],4]", "$[1]", "4"},  // nested elements count as one
      {"{\"n\":-12.5e1,\"z\":null,\"f\":false}", "$.n", "-12.5e1"},
      {"{\"n\":-12.5e1,\"z\":null,\"f\":false}", "$.z", "null"},
      {"{\"n\":-12.5e1,\"z\":null,\"f\":false}", "$.f", "false"},
      {"{\"a\":1,@}", "$.a", "1"},  // scanning stops at the value
  };
  for (const auto &c : cases) CASE_EQ(get(c.json, c.path), c.want, vc::show(c.json) + " " + vc::show(c.path));

  // The length bounds the text: it need not end with a NUL.
  int len = 0;
  // Only "12" is visible to the scan, so the number ends at the bound although more digits follow
  // in memory.
  CASE_EQ(cx_json_get("12345", 2, "$", &len), 0);
  CASE_EQ(len, 2);
  // Three characters leave "[1,", so element 1 never begins. The null pointer shows that the
  // length output is optional.
  CASE_EQ(cx_json_get("[1,2]", 3, "$[1]", nullptr), CX_JSON_NOT_FOUND);
  // The result is an offset from the start of the whole document, not from the enclosing
  // container: the t of true is character 15.
  CASE_EQ(cx_json_get(doc.data(), (int) doc.size(), "$.a[2].b", nullptr), 15);
}

// CX_JSON_INVALID stands for a malformed path or malformed text met on the way, even when another
// key is wanted: "tru" under a spoils the search for b. CX_JSON_NOT_FOUND stands for a path with
// no match, which includes text that ends between tokens, such as [1,2 with $[5]. A string cut off
// before its closing quote is invalid instead. A step of the wrong kind, such as $[0] on an
// object, is not found.
void JsonGet_ReportsErrors() {
  const struct {
    std::string json;
    const char *path;
    int code;
  } cases[] = {
      {"{\"a\":1}", "a", CX_JSON_INVALID},
      {"{\"a\":1}", "", CX_JSON_INVALID},
      {"{\"a\":1}", "$a", CX_JSON_INVALID},
      {"[1]", "$[x]", CX_JSON_INVALID},
      {"[1]", "$[0", CX_JSON_INVALID},
      {"{\"a\":tru}", "$.a", CX_JSON_INVALID},
      {"{\"a\":tru}", "$.b", CX_JSON_INVALID},
      {"[1 2]", "$[1]", CX_JSON_INVALID},
      {"{\"a\" 1}", "$.a", CX_JSON_INVALID},
      {"[1}", "$[3]", CX_JSON_INVALID},
      {"{1:2}", "$.a", CX_JSON_INVALID},
      {"]", "$", CX_JSON_INVALID},
      {"@", "$", CX_JSON_INVALID},
      {"{\"a\":}", "$.b", CX_JSON_INVALID},
      {"[\"abc", "$[0]", CX_JSON_INVALID},
      {std::string("[\"a\0b\"]", 6), "$[0]", CX_JSON_INVALID},
      {"{\"a\":1", "$.b", CX_JSON_NOT_FOUND},
      {"[1,2", "$[5]", CX_JSON_NOT_FOUND},
      {"", "$", CX_JSON_NOT_FOUND},
      {"[1,2,3]", "$[3]", CX_JSON_NOT_FOUND},
      {"[1,2,]", "$[2]", CX_JSON_NOT_FOUND},
      {"[]", "$[0]", CX_JSON_NOT_FOUND},
      {"{\"a\":1}", "$[0]", CX_JSON_NOT_FOUND},
      {"[1]", "$.a", CX_JSON_NOT_FOUND},
      {"1", "$.a", CX_JSON_NOT_FOUND},
      {"\"a\"", "$[0]", CX_JSON_NOT_FOUND},
  };
  for (const auto &c : cases) CASE_EQ(get(c.json, c.path), err(c.code), vc::show(c.json) + " " + vc::show(c.path));
}

// A step never searches outside the value the previous steps selected:
// neither deeper, nor in a later sibling, nor back in an outer container.
void JsonGet_StepsStayInsideTheSelectedValue() {
  // In the fourth row, b follows the closing brace of a, so it belongs to the outer object and
  // must not satisfy $.a.b. In the last row, a holds an array, and a member step does not look
  // into its elements.
  const struct {
    const char *json, *path;
  } cases[] = {
      {"{\"a\":{\"x\":1},\"c\":{\"b\":2}}", "$.a.b"},
      {"{\"a\":1,\"c\":{\"b\":2}}", "$.a.b"},
      {"{\"a\":{\"z\":{\"b\":1}},\"b\":2}", "$.a.b"},
      {"{\"a\":{\"x\":1},\"b\":2}", "$.a.b"},
      {"[[1,2],[3]]", "$[0][2]"},
      {"{\"x\":[{\"k\":1}],\"k\":2}", "$.x[1]"},
      {"{\"x\":[{\"j\":1},{\"k\":2}]}", "$.x[0].k"},
      {"{\"a\":[{\"b\":1}],\"b\":2}", "$.a.b"},
  };
  for (const auto &c : cases)
    CASE_EQ(get(c.json, c.path), err(CX_JSON_NOT_FOUND), vc::show(c.json) + " " + vc::show(c.path));
}

void JsonGet_LimitsNestingToThirty() {
  // Arrays and objects are tried separately, since both must count towards the same limit.
  for (const char *open : {"[", "{\"k\":"}) {
    std::string ok, deep;
    for (int i = 0; i < 30; i++) ok += open;
    ok += "1";
    for (int i = 0; i < 30; i++) ok += open[0] == '[' ? "]" : "}";
    // One more container around the 30 accepted ones makes 31, the first depth to be refused.
    deep = std::string(open) + ok + (open[0] == '[' ? "]" : "}");
    CASE_EQ(get(ok, "$"), ok, vc::show(open));
    CASE_EQ(get(deep, "$"), err(CX_JSON_TOO_DEEP), vc::show(open));
  }
  // The limit holds on the way to a value too, not only for the result.
  std::string path = "$", text;
  // The path descends through all 31 arrays, one [0] for each. The text needs no closing brackets,
  // because the depth error must come before its end is reached.
  for (int i = 0; i < 31; i++) text += "[", path += "[0]";
  CASE_EQ(get(text + "1", path.c_str()), err(CX_JSON_TOO_DEEP));
}

void JsonGet_TypedNumbersAndBooleans() {
  const std::string j =
      "{\"n\":-1.5e2,\"i\":3.9,\"m\":-3.9,\"big\":1e300,\"s\":\"12\",\"t\":true,\"f\":false,\"z\":null}";
  double d = 0;
  CASE_TRUE(cx_json_get_num(S(j), "$.n", &d));
  CASE_EQ(d, -150.0);
  // A null output pointer is allowed; the call then only tells whether the value is a number.
  CASE_TRUE(cx_json_get_num(S(j), "$.i", nullptr));
  // The string "12" is not converted, and a malformed path such as "x" fails in the same way as a
  // missing key.
  for (const char *path : {"$.s", "$.t", "$.z", "$.missing", "x"})
    CASE_TRUE(!(cx_json_get_num(S(j), path, &d)), vc::show(path));

  // Starting from false proves that the first call writes true, and reading f into the same
  // variable proves that false is written too.
  bool b = false;
  CASE_TRUE(cx_json_get_bool(S(j), "$.t", &b));
  CASE_TRUE(b);
  CASE_TRUE(cx_json_get_bool(S(j), "$.f", &b));
  CASE_TRUE(!(b));
  for (const char *path : {"$.n", "$.s", "$.z", "$.missing"})
    CASE_TRUE(!(cx_json_get_bool(S(j), path, &b)), vc::show(path));

  const struct {
    const char *path;
    // The fallback is 7, returned for a missing key and for strings and booleans. Fractions are
    // cut towards zero, so 3.9 gives 3 and -3.9 gives -3, and a number too large for long is held
    // at LONG_MAX.
    long want;
  } longs[] = {{"$.missing", 7}, {"$.i", 3}, {"$.m", -3}, {"$.n", -150}, {"$.s", 7}, {"$.t", 7}, {"$.big", LONG_MAX}};
  for (const auto &c : longs) CASE_EQ(cx_json_get_long(S(j), c.path, 7), c.want, vc::show(c.path));
}

void JsonGet_StringsDecodeEscapes() {
  const struct {
    const char *value;  // as written in the JSON text, quotes included
    const char *want;   // null: no string
    size_t want_len;
  } cases[] = {
      {"\"a\\u0041\\n\"", "aA\n", 3},
      {"\"\\b\\f\\n\\r\\t\\\\\\\"\"", "\b\f\n\r\t\\\"", 7},
      {"\"\\u00e9\\u00FF\"", "\xe9\xff", 2},
      {"\"\"", "", 0},
      {"\"plain text\"", "plain text", 10},
      {"\"\\u0100\"", nullptr, 0},  // above one byte
      {"\"\\/\"", nullptr, 0},
      {"\"\\x\"", nullptr, 0},
      {"\"\\u00zz\"", nullptr, 0},
      {"\"\\u41\"", nullptr, 0},  // too short for a \u escape
      {"42", nullptr, 0},
  };
  for (const auto &c : cases) {
    std::string json = std::string("{\"k\":") + c.value + "}";
    // The string is on the heap and belongs to the caller. The free below also covers the rows
    // that expect null, where it does nothing.
    char *s = cx_json_get_str(S(json), "$.k");
    if (c.want == nullptr) {
      CASE_EQ(s, nullptr, vc::show(c.value));
    } else {
      // Leaving here matters: building a std::string from a null pointer is undefined.
      if (!CASE_TRUE(s != nullptr, vc::show(c.value))) return;
      CASE_EQ(std::string(s), std::string(c.want, c.want_len), vc::show(c.value));
    }
    free(s);
  }
  CASE_EQ(cx_json_get_str(S("{\"k\":\"v\"}"), "$.nope"), nullptr);
}

void JsonGet_Base64AndHexValues() {
  const std::string j = "{\"b\":\"aGVsbG8=\",\"h\":\"0a0b\",\"o\":\"abc\",\"e\":\"\",\"n\":5}";
  int len = -1;
  char *p = cx_json_get_b64(S(j), "$.b", &len);
  if (!CASE_TRUE(p != nullptr)) return;
  // Eight base64 characters with one padding character carry 5 bytes. Comparing p as text also
  // relies on a NUL behind them.
  CASE_EQ(len, 5);
  CASE_EQ(p, "hello");
  free(p);

  p = cx_json_get_hex(S(j), "$.h", &len);
  if (!CASE_TRUE(p != nullptr)) return;
  CASE_EQ(len, 2);
  // Three bytes are compared although len is 2, to include the terminating NUL that is not
  // counted.
  CASE_EQ(std::string(p, 3), std::string("\x0a\x0b\0", 3));
  free(p);
  p = cx_json_get_hex(S(j), "$.o", &len);  // an odd digit is left over
  if (!CASE_TRUE(p != nullptr)) return;
  CASE_EQ(len, 1);
  // Plain char may be signed, and 0xab would then compare as a negative number.
  CASE_EQ((unsigned char) p[0], 0xab);
  CASE_EQ(p[1], '\0');
  free(p);

  // Both getters have the same signature, so one loop can check their shared rules: an empty
  // string gives a non-null, terminated result of length 0 that must be freed, while null means
  // that there was no string to decode.
  for (auto fn : {cx_json_get_b64, cx_json_get_hex}) {
    p = fn(S(j), "$.e", &len);
    if (!CASE_TRUE(p != nullptr)) return;
    CASE_EQ(len, 0);
    CASE_EQ(p[0], '\0');
    free(p);
    CASE_EQ(fn(S(j), "$.n", &len), nullptr);
    CASE_EQ(fn(S(j), "$.missing", nullptr), nullptr);
  }
}

}  // namespace

VC_GROUP(json_get_cases,
         {"JsonGet", "FindsValuesAtPaths", JsonGet_FindsValuesAtPaths},
         {"JsonGet", "ReportsErrors", JsonGet_ReportsErrors},
         {"JsonGet", "StepsStayInsideTheSelectedValue", JsonGet_StepsStayInsideTheSelectedValue},
         {"JsonGet", "LimitsNestingToThirty", JsonGet_LimitsNestingToThirty},
         {"JsonGet", "TypedNumbersAndBooleans", JsonGet_TypedNumbersAndBooleans},
         {"JsonGet", "StringsDecodeEscapes", JsonGet_StringsDecodeEscapes},
         {"JsonGet", "Base64AndHexValues", JsonGet_Base64AndHexValues});
