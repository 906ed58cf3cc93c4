// The tokenizer: results and token streams over valid and broken input.
#include "cases.h"

#include <string>
#include <vector>

#include "../../json/json_test_util.h"

namespace {

using jt::Token;
using jt::tokenize;

constexpr int K = TARN_TOKEN_KEY, S = TARN_TOKEN_STRING, N = TARN_TOKEN_NUMBER;

std::string nested_arrays(int depth, bool closed) {
  return std::string(static_cast<size_t>(depth), '[') + (closed ? std::string(static_cast<size_t>(depth), ']') : "");
}

void Tokenizer_Results() {
  struct Case {
    std::string text;
    int want;
  } cases[] = {
      {"{\"a\":1}", 7},
      {"{\"a\":1} xyz", 7},  // bytes after the value are not examined
      {" \t\r\n[ 1 ,\n2 ]", 13},
      {"[]", 2},
      {"{}", 2},
      {"[1,]", 4},  // a comma before a closing bracket is accepted
      {"{\"a\":1,}", 8},
      {"[1,2", TARN_ERROR_SYNTAX},
      {"[1,}", TARN_ERROR_SYNTAX},
      {"[1}", TARN_ERROR_SYNTAX},
      {"{\"a\":1]", TARN_ERROR_SYNTAX},
      {"{\"a\" 1}", TARN_ERROR_SYNTAX},   // missing colon
      {"{1:2}", TARN_ERROR_SYNTAX},       // key that is not a string
      {"{\"a\":}", TARN_ERROR_SYNTAX},
      {"[,1]", TARN_ERROR_SYNTAX},
      {"[1 2]", TARN_ERROR_SYNTAX},
      {"]", TARN_ERROR_SYNTAX},
      {"", TARN_ERROR_SYNTAX},
      {"  ", TARN_ERROR_SYNTAX},
      {"\f[1]", TARN_ERROR_SYNTAX},  // only space, tab, CR and LF are white space
      {"\"ab\\\"c\"", 7},
      {"\"a\\\\\"", 5},
      {"\"abc", TARN_ERROR_SYNTAX},
      {"\"abc\\", TARN_ERROR_SYNTAX},
      {std::string("\"a\0b\"", 5), TARN_ERROR_SYNTAX},
      {"\"\\q\"", 4},  // escapes are not validated
      {"tru", TARN_ERROR_SYNTAX},
      {"truex", 4},
      {"false", 5},
      {"nul", TARN_ERROR_SYNTAX},
      {"[nulL]", TARN_ERROR_SYNTAX},
      {"[True]", TARN_ERROR_SYNTAX},
      {"123", 3},
      {"123abc", 3},
      {"-", TARN_ERROR_SYNTAX},
      {"[-]", TARN_ERROR_SYNTAX},
      {"[1.]", TARN_ERROR_SYNTAX},
      {"1.", TARN_ERROR_SYNTAX},
      {"[1e]", TARN_ERROR_SYNTAX},
      {"[1.5E+]", TARN_ERROR_SYNTAX},
      {"[.5]", TARN_ERROR_SYNTAX},
      {"[+1]", TARN_ERROR_SYNTAX},
      {"[007]", 5},        // leading zeros
      {"[-.5]", 5},        // no digit needed before the point
      {"[1e-+2]", 7},      // '-' then '+' in an exponent
      {"[-1.5e10]", 9},
      {nested_arrays(20, true), 40},
      {nested_arrays(21, true), TARN_ERROR_DEPTH},
      {nested_arrays(21, false), TARN_ERROR_DEPTH},
      {"[" + nested_arrays(19, true) + "," + nested_arrays(20, true) + "]", TARN_ERROR_DEPTH},
  };
  for (jt::Scanner sc : jt::all_scanners()) {
    jt::UseScanner use(sc);
    for (const Case &c : cases)
      CASE_EQ(tokenize(c.text), c.want, vc::show(jt::scanner_name(sc)) + ": " + vc::show(c.text));
  }
}

void Tokenizer_TokenStreams() {
  struct Case {
    const char *text;
    std::vector<Token> want;
  } cases[] = {
      {"{\"a\":[1]}",
       {{'{', 0, 1}, {K, 1, 3}, {':', 4, 1}, {'[', 5, 1}, {N, 6, 1}, {']', 7, 1}, {'}', 8, 1}}},
      {" [ true , false,null ,\"x\\\"\" ] ",
       {{'[', 1, 1},
        {TARN_TOKEN_TRUE, 3, 4},
        {',', 8, 1},
        {TARN_TOKEN_FALSE, 10, 5},
        {',', 15, 1},
        {TARN_TOKEN_NULL, 16, 4},
        {',', 21, 1},
        {S, 22, 5},
        {']', 28, 1}}},
      {"{\"k\":-0.5e+3,}", {{'{', 0, 1}, {K, 1, 3}, {':', 4, 1}, {N, 5, 7}, {',', 12, 1}, {'}', 13, 1}}},
      {"\"top\"", {{S, 0, 5}}},
      {"42 ", {{N, 0, 2}}},
      // Tokens before a fault have been reported.
      {"[1,x]", {{'[', 0, 1}, {N, 1, 1}, {',', 2, 1}}},
  };
  for (jt::Scanner sc : jt::all_scanners()) {
    jt::UseScanner use(sc);
    for (const Case &c : cases) {
      std::vector<Token> got;
      tokenize(c.text, &got);
      CASE_EQ(jt::describe(got), jt::describe(c.want), vc::show(jt::scanner_name(sc)) + ": " + vc::show(c.text));
    }
  }
}

void Tokenizer_CallbackStopsAtToken() {
  const std::string text = "{\"a\":[1,2],\"b\":3}";
  struct Stop {
    int at;  // index of the token at which to stop
    int seen;
  };
  auto cb = [](int, const char *, int, int, void *ud) {
    Stop *s = static_cast<Stop *>(ud);
    return s->seen++ == s->at ? 1 : 0;
  };
  // Token k ends at ends[k]; stopping there returns that offset.
  const int ends[] = {1, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15, 16, 17};
  for (jt::Scanner sc : jt::all_scanners()) {
    jt::UseScanner use(sc);
    for (int k = 0; k < 13; k++) {
      Stop s{k, 0};
      CASE_EQ(tarn(text.data(), static_cast<int>(text.size()), cb, &s), ends[k],
              vc::show(jt::scanner_name(sc)) + " " + vc::show(k));
      CASE_EQ(s.seen, k + 1);
    }
  }
}

void Tokenizer_NeverReadsPastLength() {
  // The same text cut at every length must give the result of the cut
  // text, whatever follows in memory.
  const std::string text = "{\"a\":[true,false,null,-1.5e3,\"x\\\"y\"],\"b\":{}}";
  for (jt::Scanner sc : jt::all_scanners()) {
    jt::UseScanner use(sc);
    for (size_t n = 0; n < text.size(); n++) {
      std::string cut = text.substr(0, n);
      std::vector<char> heap(cut.begin(), cut.end());
      CASE_EQ(tarn(heap.data(), static_cast<int>(n), nullptr, nullptr), TARN_ERROR_SYNTAX,
              vc::show(jt::scanner_name(sc)) + ": " + vc::show(cut));
    }
    // A number at the very end of the length stops there.
    CASE_EQ(tarn("123", 2, nullptr, nullptr), 2);
    CASE_EQ(tarn("true", 3, nullptr, nullptr), TARN_ERROR_SYNTAX);
    CASE_EQ(tarn(nullptr, 0, nullptr, nullptr), TARN_ERROR_SYNTAX);
  }
}

}  // namespace

VC_GROUP(tokenizer_cases,
         {"Tokenizer", "Results", Tokenizer_Results},
         {"Tokenizer", "TokenStreams", Tokenizer_TokenStreams},
         {"Tokenizer", "CallbackStopsAtToken", Tokenizer_CallbackStopsAtToken},
         {"Tokenizer", "NeverReadsPastLength", Tokenizer_NeverReadsPastLength});
