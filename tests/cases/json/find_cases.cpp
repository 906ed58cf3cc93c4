// Path lookup, typed getters and iteration.
#include "cases.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tarn.h"

namespace {

int len_of(const std::string &s) { return static_cast<int>(s.size()); }

void Find_Paths() {
  struct Case {
    std::string json, path;
    int tok;
    std::string text;
  } cases[] = {
      {"{\"a\":{\"b\":[10,20,30]}}", "$.a.b[1]", TARN_TOKEN_NUMBER, "20"},
      {"{\"a\":{\"b\":[10,20,30]}}", "$.a.b", '[', "[10,20,30]"},
      {"{\"a\":{\"b\":[10,20,30]}}", "$.a", '{', "{\"b\":[10,20,30]}"},
      {"{\"a\":{\"b\":[10,20,30]}}", "$", '{', "{\"a\":{\"b\":[10,20,30]}}"},
      {"{\"a\":{\"b\":[10,20,30]}}", "$.a.c", 0, ""},
      {"{\"a\":{\"b\":[10,20,30]}}", "$.a.b[3]", 0, ""},
      {"{\"a\":{\"b\":[10,20,30]}}", "$.a.b[-1]", 0, ""},
      {"{\"a\":{\"b\":[10,20,30]}}", "a.b", 0, ""},
      {"{\"a\":{\"b\":[10,20,30]}}", "$.b", 0, ""},  // not a key of the inner object
      {"[[1,2],[3,4]]", "$[1][0]", TARN_TOKEN_NUMBER, "3"},
      {"[[1,2],[3,4]]", "$[0]", '[', "[1,2]"},
      {"[[1,2],[3,4]]", "$[01]", '[', "[3,4]"},
      {"[[1,2],[3,4]]", "$[1.9][1]", TARN_TOKEN_NUMBER, "4"},
      {"[[1,2],[3,4]]", "$", '[', "[[1,2],[3,4]]"},
      {"[[1,2],[3,4]]", "$[0][2]", 0, ""},
      {"[1,2]", "$[0].x", 0, ""},
      {"[1,2]", "$.x", 0, ""},
      {"{\"x.y\":1}", "$.x\\.y", TARN_TOKEN_NUMBER, "1"},
      {"{\"x.y\":1}", "$.x.y", 0, ""},
      {"{\"a[0]\":true}", "$.a\\[0]", TARN_TOKEN_TRUE, "true"},
      {"{\"ab\":1,\"a\":2}", "$.a", TARN_TOKEN_NUMBER, "2"},  // lengths must match
      {"{\"a\":1,\"a\":2}", "$.a", TARN_TOKEN_NUMBER, "1"},   // the first wins
      {"{\"a\":1,\"b\":2}", "$.a.b", 0, ""},
      {"{\"a\":{},\"b\":2}", "$.a.b", 0, ""},
      // Once the matched value has ended, a later sibling must not match.
      {"{\"a\":1,\"x\":{\"b\":2}}", "$.a.b", 0, ""},
      {"[1,{\"b\":2}]", "$[0].b", 0, ""},
      {"{\"a\\n\":1}", "$.a\\\\n", TARN_TOKEN_NUMBER, "1"},  // raw key text, not decoded
      {"{\"a\\n\":1}", "$.a\\n", 0, ""},
      {"{\"id\":1,\"method\":\"x\",\"params\":{\"a\":[1,2]}}", "$.params", '{', "{\"a\":[1,2]}"},
      {"{\"id\":1,\"method\":\"x\"}", "$.method", TARN_TOKEN_STRING, "\"x\""},
      {"{\"o\":{\"method\":\"x\"}}", "$.method", 0, ""},
      {"[0,{\"b\":[5,6],\"a\":7}]", "$[1].a", TARN_TOKEN_NUMBER, "7"},
      {"[[],[null]]", "$[1][0]", TARN_TOKEN_NULL, "null"},
      {"{\"a\":[]}", "$.a", '[', "[]"},
      {"[]", "$", '[', "[]"},
      {"[]", "$[0]", 0, ""},
      {"{\"a\":1}", "$.a[0]", 0, ""},
      {" 5 ", "$", TARN_TOKEN_NUMBER, "5"},
      {"{\"a\":1, junk", "$.a", TARN_TOKEN_NUMBER, "1"},  // text after the value is not checked
      {"{junk \"a\":1}", "$.a", 0, ""},
  };
  for (const Case &c : cases) {
    const char *p = nullptr;
    int n = -7;
    int tok = tarn_find(c.json.data(), len_of(c.json), c.path.c_str(), &p, &n);
    CASE_EQ(tok, c.tok, vc::show(c.json) + " " + vc::show(c.path));
    if (c.tok != 0 && tok == c.tok) {
      CASE_EQ(std::string(p, static_cast<size_t>(n)), c.text, vc::show(c.json) + " " + vc::show(c.path));
    } else {
      CASE_EQ(p, nullptr);  // outputs stay untouched on failure
      CASE_EQ(n, -7);
    }
  }
  CASE_EQ(tarn_find("[1]", 3, "$[0]", nullptr, nullptr), TARN_TOKEN_NUMBER);
  CASE_EQ(tarn_find("[1]", 3, nullptr, nullptr, nullptr), 0);
}

void Getters_NumberAndBool() {
  struct Case {
    const char *json;
    int want;
    double v;
  } numbers[] = {
      {"{\"n\":-1.5e2}", 1, -150},
      {"{\"n\":0.25}", 1, 0.25},
      {"{\"n\":1e400}", 1, HUGE_VAL},
      {"{\"n\":1e-99999999999}", 1, 0},
      {"{\"n\":\"5\"}", 0, 99},
      {"{\"m\":5}", 0, 99},
  };
  for (const Case &c : numbers) {
    double v = 99;
    CASE_EQ(tarn_get_number(c.json, static_cast<int>(std::strlen(c.json)), "$.n", &v), c.want, vc::show(c.json));
    CASE_EQ(v, c.v, vc::show(c.json));
  }
  struct BoolCase {
    const char *json;
    int want, v;
  } bools[] = {
      {"{\"b\":false}", 1, 0}, {"{\"b\":true}", 1, 1}, {"{\"b\":0}", 0, 7}, {"{\"b\":null}", 0, 7}};
  for (const BoolCase &c : bools) {
    int v = 7;
    CASE_EQ(tarn_get_bool(c.json, static_cast<int>(std::strlen(c.json)), "$.b", &v), c.want, vc::show(c.json));
    CASE_EQ(v, c.v, vc::show(c.json));
  }
  CASE_EQ(tarn_get_number("[3]", 3, "$[0]", nullptr), 1);
  CASE_EQ(tarn_get_bool("[true]", 6, "$[0]", nullptr), 1);
}

void Getters_String() {
  struct Case {
    std::string json;
    int size;
    int want;
    std::string text;
  } cases[] = {
      {"{\"s\":\"a\\nb\"}", 10, 3, "a\nb"},
      {"{\"s\":\"a\\nb\"}", 4, 3, "a\nb"},
      {"{\"s\":\"a\\nb\"}", 3, -1, ""},
      {"{\"s\":\"\"}", 1, 0, ""},
      {"{\"s\":\"\"}", 0, -1, ""},
      {"{\"s\":\"\\u0041\"}", 10, 1, "A"},
      {"{\"s\":\"\\u00e9x\"}", 10, 2, "\xe9x"},
      {"{\"s\":\"\\u0000\"}", 10, 1, std::string(1, '\0')},
      {"{\"s\":\"\\u0100\"}", 10, -1, ""},
      {"{\"s\":\"\\u00zz\"}", 10, -1, ""},
      {"{\"s\":\"\\u00\"}", 10, -1, ""},  // fewer than six bytes: 'u' is no escape letter
      {"{\"s\":\"a\\/b\"}", 10, -1, ""},
      {"{\"s\":\"\\b\\f\\n\\r\\t\\\\\\\"\"}", 10, 7, "\b\f\n\r\t\\\""},
      {"{\"s\":1}", 10, -1, ""},
      {"{\"t\":\"x\"}", 10, -1, ""},
  };
  for (const Case &c : cases) {
    char buf[16];
    std::memset(buf, '#', sizeof(buf));
    int got = tarn_get_string(c.json.data(), len_of(c.json), "$.s", buf, c.size);
    CASE_EQ(got, c.want, vc::show(c.json) + " size " + vc::show(c.size));
    if (got >= 0) {
      CASE_EQ(std::string(buf, static_cast<size_t>(got)), c.text, vc::show(c.json));
      CASE_EQ(buf[got], '\0');
    }
    for (size_t i = static_cast<size_t>(c.size); i < sizeof(buf); i++)
      if (!CASE_EQ(buf[i], '#', vc::show(c.json))) return;
  }
}

void Getters_HexAndBase64() {
  struct Case {
    const char *json;
    int (*get)(const char *, int, const char *, char *, int);
    int size;
    int want;
    std::string bytes;  // stored bytes, then the NUL if there was room
  } cases[] = {
      {"{\"v\":\"0aFf1\"}", tarn_get_hex, 8, 2, std::string("\x0a\xff\0", 3)},
      {"{\"v\":\"0aFf\"}", tarn_get_hex, 2, 2, "\x0a\xff"},
      {"{\"v\":\"0aFf\"}", tarn_get_hex, 1, 1, "\x0a"},
      {"{\"v\":\"0ax1\"}", tarn_get_hex, 8, 1, std::string("\x0a\0", 2)},
      {"{\"v\":1}", tarn_get_hex, 8, -1, ""},
      {"{\"v\":\"aGVsbG8=\"}", tarn_get_base64, 8, 5, std::string("hello\0", 6)},
      {"{\"v\":\"aGVsbG8=\"}", tarn_get_base64, 3, 3, "hel"},
      {"{\"v\":\"aGk=\"}", tarn_get_base64, 8, 2, std::string("hi\0", 3)},
      {"{\"v\":\"aA==\"}", tarn_get_base64, 8, 1, std::string("h\0", 2)},
      {"{\"v\":\"aGVsbG8\"}", tarn_get_base64, 8, 3, std::string("hel\0", 4)},  // short last group ignored
      {"{\"v\":5}", tarn_get_base64, 8, 0, ""},
  };
  for (const Case &c : cases) {
    char buf[12];
    std::memset(buf, '#', sizeof(buf));
    CASE_EQ(c.get(c.json, static_cast<int>(std::strlen(c.json)), "$.v", buf, c.size), c.want, vc::show(c.json));
    CASE_EQ(std::string(buf, c.bytes.size()), c.bytes, vc::show(c.json) + " size " + vc::show(c.size));
    for (size_t i = static_cast<size_t>(c.size); i < sizeof(buf); i++)
      if (!CASE_EQ(buf[i], '#', vc::show(c.json))) return;
  }
  char out[4];
  CASE_EQ(tarn_base64_dec("YWJj", 4, out, 4), 3);
  CASE_EQ(std::string(out), "abc");
  CASE_EQ(tarn_base64_dec("YWJj", 4, out, 0), 0);
}

struct Item {
  int ret, koff, klen, voff, vlen, vtype;
  bool operator==(const Item &) const = default;
};

std::vector<Item> iterate(const std::string &json) {
  std::vector<Item> items;
  int off = 0;
  for (int guard = 0; guard < 100; guard++) {
    Item it{0, -1, -1, -1, -1, -1};
    it.ret = tarn_next(json.data(), len_of(json), off, &it.koff, &it.klen, &it.voff, &it.vlen, &it.vtype);
    if (it.ret == 0) break;
    items.push_back(it);
    off = it.ret;
  }
  return items;
}

void Next_MembersAndElements() {
  CASE_EQ(iterate("{\"a\":1,\"b\":[2]}"),
          (std::vector<Item>{{6, 1, 3, 5, 1, TARN_TOKEN_NUMBER}, {14, 7, 3, 11, 3, '['}}));
  CASE_EQ(iterate("[5,{\"x\":1},7]"),
          (std::vector<Item>{
              {2, 0, 0, 1, 1, TARN_TOKEN_NUMBER}, {10, 1, 0, 3, 7, '{'}, {12, 2, 0, 11, 1, TARN_TOKEN_NUMBER}}));
  CASE_EQ(iterate("[[],[[1]],\"s\"]"),
          (std::vector<Item>{{3, 0, 0, 1, 2, '['}, {9, 1, 0, 4, 5, '['}, {13, 2, 0, 10, 3, TARN_TOKEN_STRING}}));
  CASE_EQ(iterate("{ \"k\" : { \"n\" : null } }"), (std::vector<Item>{{22, 2, 3, 8, 14, '{'}}));
  CASE_TRUE(iterate("{}").empty());
  CASE_TRUE(iterate("[]").empty());
  CASE_TRUE(iterate("7").empty());
  CASE_EQ(tarn_next("[1,2]", 5, 0, nullptr, nullptr, nullptr, nullptr, nullptr), 2);
}

}  // namespace

VC_GROUP(find_cases,
         {"Find", "Paths", Find_Paths},
         {"Getters", "NumberAndBool", Getters_NumberAndBool},
         {"Getters", "String", Getters_String},
         {"Getters", "HexAndBase64", Getters_HexAndBase64},
         {"Next", "MembersAndElements", Next_MembersAndElements});
