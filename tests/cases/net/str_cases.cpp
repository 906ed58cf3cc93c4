// String views and text helpers: comparisons, search, trimming, glob
// matching with captures, item splitting, hex and decimal conversion and
// path clean-up.
#include "cases.h"
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "cx.h"

namespace {

// Drives the cx_str helpers with small tables: a row holds an input and its expected result, and a
// loop feeds it to the helper, passing the input as the label of the check so that a failure names
// its row. Results come back as views, which S copies into std::string, giving an empty string for
// a null pointer because std::string may not be built from one. Comparison results mostly go
// through sign. Cases share no state, and the group table at the end hands them to the runner.
std::string S(cx_str s) { return s.ptr == nullptr ? std::string() : std::string(s.ptr, s.len); }

// Reduces a comparison result to -1, 0 or 1, so the rows fix its sign but not its size: 32 gives 1
// - 0 = 1, and -7 gives 0 - 1 = -1.
int sign(int v) { return (v > 0) - (v < 0); }

// A null C string becomes a null view of length 0. A view made with an explicit length keeps the
// caller's pointer: text + 1 with length 2 covers "bc" and copies nothing.
void Str_ViewsOfCStrings() {
  cx_str a = cx_str_s("abc");
  CASE_EQ(a.len, 3u);
  CASE_EQ(S(a), "abc");
  cx_str null = cx_str_s(nullptr);
  CASE_EQ(null.ptr, nullptr);
  CASE_EQ(null.len, 0u);
  const char *text = "abcdef";
  cx_str n = cx_str_n(text + 1, 2);
  CASE_EQ(n.ptr, text + 1);
  CASE_EQ(n.len, 2u);
}

// The count n is an upper limit, and a terminator ends the comparison earlier: "ab" against "abc"
// with n = 5 is decided at the third character, and n = 0 compares equal whatever the strings are.
// '@' (0x40) and '`' (0x60) differ just in the bit that separates upper from lower case, so
// lowering by setting that bit would wrongly make them equal.
void Str_CaseInsensitiveCompareOfCStrings() {
  const struct {
    const char *a, *b;
    size_t n;
    int want;  // sign
  } cases[] = {
      {"abc", "ABC", 3, 0},   {"abc", "abd", 3, -1}, {"abc", "abd", 2, 0},  {"b", "A", 1, 1},
      {"ab", "abc", 5, -1},   {"abc", "ab", 5, 1},   {"x", "y", 0, 0},      {"Hello", "hELLO", 100, 0},
      {"@", "`", 1, -1},  // only A-Z is lowered, not every character by its case bit
  };
  for (const auto &c : cases) {
    CASE_EQ(sign(cx_ncasecmp(c.a, c.b, c.n)), c.want, vc::show(c.a) + " " + vc::show(c.b) + " " + vc::show(c.n));
  }
  CASE_EQ(cx_casecmp("Content-Length", "content-length"), 0);
  CASE_TRUE(cx_casecmp("content", "content-length") < 0);
  char upper = 'Q', other = '@';
  CASE_EQ(cx_lower(&upper), 'q');
  CASE_EQ(cx_lower(&other), '@');
}

// The view is bounded by its length and the C string by its terminator, so a common prefix is not
// equality: "abc" sorts before "abcd" and "abcd" after "abc". "ABC" gives -1 in the exact
// comparison because 'A' (65) is below 'a' (97), and 0 when case is ignored. A null view of length
// 0 equals "".
void Str_ViewAgainstCString() {
  const struct {
    cx_str view;
    const char *s;
    int exact, nocase;  // signs
  } cases[] = {
      {cx_str_n("abc", 3), "abcd", -1, -1}, {cx_str_n("abc", 3), "abc", 0, 0},
      {cx_str_n("ABC", 3), "abc", -1, 0},   {cx_str_n("abcd", 4), "abc", 1, 1},
      {cx_str_n("abcX", 3), "abc", 0, 0},  // view ends before the buffer does
      {cx_str_n(nullptr, 0), "", 0, 0},    {cx_str_n(nullptr, 0), "a", -1, -1},
      {cx_str_n("abd", 3), "abc", 1, 1},
  };
  for (const auto &c : cases) {
    CASE_EQ(sign(cx_vcmp(&c.view, c.s)), c.exact, vc::show(S(c.view)) + " vs " + vc::show(c.s));
    CASE_EQ(sign(cx_vcasecmp(&c.view, c.s)), c.nocase, vc::show(S(c.view)) + " vs " + vc::show(c.s));
  }
}

void Str_OrderedCompare() {
  const struct {
    const char *a, *b;
    int want;
  } cases[] = {
      {"ab", "abc", -1}, {"b", "abc", 1}, {"abc", "abc", 0}, {"", "", 0}, {"abc", "", 1},
      {"\x80", "a", -1},  // characters compare as signed
  };
  for (const auto &c : cases) {
    // No sign() here: the result itself has to be exactly -1, 0 or 1. For "\x80" against "a" it is
    // -1, since -128 is below 97 when characters are signed.
    CASE_EQ(cx_strcmp(cx_str_s(c.a), cx_str_s(c.b)), c.want, vc::show(c.a) + " vs " + vc::show(c.b));
  }
}

// The copy has its own storage, which the caller releases with free, and a terminator after its 3
// characters although the source goes on with "def".
void Str_DuplicateIsTerminatedCopy() {
  const char text[] = "abcdef";
  cx_str d = cx_strdup(cx_str_n(text, 3));
  if (!CASE_TRUE(d.ptr != nullptr)) return;
  CASE_TRUE(d.ptr != text);
  CASE_EQ(d.len, 3u);
  CASE_EQ(d.ptr, "abc");
  free((void *) d.ptr);

  // Empty input gives a null view rather than an allocated empty string, so there is nothing to
  // free. A null pointer counts as empty even when its length says 5.
  for (cx_str empty : {cx_str_n(nullptr, 0), cx_str_n(text, 0), cx_str_n(nullptr, 5)}) {
    cx_str e = cx_strdup(empty);
    CASE_EQ(e.ptr, nullptr);
    CASE_EQ(e.len, 0u);
  }
}

// A hit is reported as a pointer into the haystack, checked as hay.ptr + at. In "aaab" the search
// for "ab" fails at offsets 0 and 1 after matching one 'a', and must resume one character on to
// find it at 2. An empty needle matches at the start.
void Str_Search() {
  const struct {
    cx_str hay;
    const char *needle;
    int at;  // -1: not found
  } cases[] = {
      {cx_str_s("hello"), "ll", 2}, {cx_str_s("hello"), "", 0},   {cx_str_s("he"), "hello", -1},
      {cx_str_s("aaab"), "ab", 2},  {cx_str_s("abc"), "abc", 0},  {cx_str_s("abc"), "c", 2},
      {cx_str_s("abc"), "x", -1},   {cx_str_n("abcd", 3), "cd", -1},  // no match past the view
  };
  for (const auto &c : cases) {
    const char *p = cx_strstr(c.hay, cx_str_s(c.needle));
    if (c.at < 0) {
      CASE_EQ(p, nullptr, vc::show(S(c.hay)) + " / " + vc::show(c.needle));
    } else {
      CASE_EQ(p, c.hay.ptr + c.at, vc::show(S(c.hay)) + " / " + vc::show(c.needle));
    }
  }
}

// Spaces, tabs, carriage returns and newlines go from both ends, while inner ones stay. A vertical
// tab is not stripped.
void Str_Strip() {
  const struct {
    const char *in, *out;
  } cases[] = {
      {" \tx y\r\n", "x y"}, {"abc", "abc"}, {"   ", ""}, {"", ""}, {"\n\na", "a"}, {"a\v", "a\v"},
  };
  for (const auto &c : cases) CASE_EQ(S(cx_strstrip(cx_str_s(c.in))), c.out, vc::show(c.in));
}

// '?' takes one character, '*' a run without '/', and '#' a run that may contain '/'; each match
// adds a capture in pattern order. For "axbxc" against "*x?", '*' first takes "a" and '?' takes
// "b", but "xc" is left over, so the '*' grows to "axb" and '?' then takes "c".
void Str_GlobMatchWithCaptures() {
  const struct {
    const char *str, *pat;
    bool ok;
    std::vector<std::string> caps;  // expected when ok
  } cases[] = {
      {"/api/one/x", "/api/*/x", true, {"one"}},
      {"/api/one/x", "/api/*", false, {}},
      {"/api/one/x", "/api/#", true, {"one/x"}},
      {"abc", "a?c", true, {"b"}},
      {"", "*", true, {""}},
      {"a", "", false, {}},
      {"", "", true, {}},
      {"", "?", false, {}},
      {"a/y/x", "*/x", true, {"a/y"}},
      {"a/b.c", "*.c", false, {}},
      {"a/b.c", "#.c", true, {"a/b"}},
      {"abc", "abc", true, {}},
      {"abc", "abd", false, {}},
      {"abc", "ABC", false, {}},
      {"axbxc", "*x?", true, {"axb", "c"}},    // '?' after a wildcard
      {"abc", "*?", true, {"ab", "c"}},
      {"k1=v1;k2", "*=*;?2", true, {"k1", "v1", "k"}},
      {"aXbXc", "*X*", true, {"a", "bXc"}},  // only the last wildcard back-tracks
      {"/a/b/c", "/#/?", true, {"a/b", "c"}},
      {"xaaa", "x**", true, {"aaa"}},          // a run of wildcards is one capture
      // Wildcard characters in the string: these once back-tracked for ever.
      {"/api/a*b", "/api/*", true, {"a*b"}},
      {"x#y/z", "#z", true, {"x#y/"}},
      {"a*b", "a*c", false, {}},
  };
  for (const auto &c : cases) {
    cx_str caps[8];
    // Zeroed so that slots without a capture have a null pointer, which ends the collecting loop
    // below. An empty capture still counts, because its pointer is not null: "" against "*" yields
    // one.
    memset(caps, 0, sizeof(caps));
    bool ok = cx_match(cx_str_s(c.str), cx_str_s(c.pat), caps);
    CASE_EQ(ok, c.ok, vc::show(c.str) + " ~ " + vc::show(c.pat));
    // The arguments are the other way round from cx_match: pattern first, then string, each with
    // its length.
    CASE_EQ(cx_globmatch(c.pat, strlen(c.pat), c.str, strlen(c.str)), c.ok, vc::show(c.str) + " ~ " + vc::show(c.pat));
    // Captures are compared just for rows that match and were expected to; a wrong verdict has
    // already been reported.
    if (!ok || !c.ok) continue;
    std::vector<std::string> got;
    for (size_t i = 0; i < 8 && caps[i].ptr != nullptr; i++) got.push_back(S(caps[i]));
    CASE_EQ(got, c.caps, vc::show(c.str) + " ~ " + vc::show(c.pat));
  }
}

// Captures are views, not copies: "/api/" is 5 characters, so the first one starts at s + 5. The
// entry after the last capture has a null pointer, so the array needs one slot more than the
// pattern has wildcards.
void Str_GlobCapturesPointIntoTheString() {
  const char *s = "/api/one/x";
  cx_str caps[2] = {};
  if (!CASE_TRUE(cx_match(cx_str_s(s), cx_str_s("/api/*/x"), caps))) return;
  CASE_EQ(caps[0].ptr, s + 5);
  CASE_EQ(caps[0].len, 3u);
  CASE_EQ(caps[1].ptr, nullptr);
}

using Items = std::vector<std::pair<std::string, std::string>>;

Items split_all(const char *text, char sep) {
  Items out;
  cx_str s = cx_str_s(text), k, v;
  // cx_split moves s past the item it returns, and the loop ends when it reports no more. The
  // guard caps the loop at 32 items, so a split that failed to advance would give a wrong list
  // instead of a hang.
  for (int guard = 0; guard < 32 && cx_split(&s, &k, &v, sep); guard++) out.emplace_back(S(k), S(v));
  return out;
}

// An item splits at its first '=', so "a=b=c" has the value "b=c". A trailing separator adds no
// item, while a leading or doubled one gives an empty item. S turns a null view into "", so the
// rows do not tell a missing value from an empty one.
void Str_SplitIteratesItems() {
  const struct {
    const char *in;
    char sep;
    Items items;
  } cases[] = {
      {"a=1,b,c=3", ',', {{"a", "1"}, {"b", ""}, {"c", "3"}}},
      {"k=", ',', {{"k", ""}}},
      {"=v", ',', {{"", "v"}}},
      {"a,,b", ',', {{"a", ""}, {"", ""}, {"b", ""}}},
      {"a,", ',', {{"a", ""}}},
      {",a", ',', {{"", ""}, {"a", ""}}},
      {"", ',', {}},
      {"a=b=c", ',', {{"a", "b=c"}}},
      {"x=1&y=2,3", '&', {{"x", "1"}, {"y", "2,3"}}},
  };
  for (const auto &c : cases) CASE_EQ(split_all(c.in, c.sep), c.items, vc::show(c.in));

  // cx_commalist splits at commas; key and value may be left out.
  cx_str s = cx_str_s("a=1,b"), k;
  if (!CASE_TRUE(cx_commalist(&s, &k, nullptr))) return;
  CASE_EQ(S(k), "a");
  // With both outputs null the call must still consume "b"; otherwise the next call would find an
  // item.
  if (!CASE_TRUE(cx_commalist(&s, nullptr, nullptr))) return;
  CASE_TRUE(!(cx_commalist(&s, &k, nullptr)));
  cx_str null = cx_str_n(nullptr, 3);
  CASE_TRUE(!(cx_commalist(&null, &k, nullptr)));
}

void Str_HexBothWays() {
  const struct {
    std::string bytes;
    const char *hex;
  } cases[] = {
      {"", ""}, {std::string("\x00\x01\x7f\x80\xff", 5), "00017f80ff"}, {"Hi!", "486921"},
  };
  for (const auto &c : cases) {
    char text[32];
    // The '#' filling exposes a missing terminator: the text comparison would run on into it.
    memset(text, '#', sizeof(text));
    CASE_EQ(cx_hex(c.bytes.data(), c.bytes.size(), text), text);
    CASE_EQ(text, c.hex);
    unsigned char back[16] = {0};
    cx_unhex(c.hex, strlen(c.hex), back);
    CASE_EQ(std::string((const char *) back, c.bytes.size()), c.bytes, vc::show(c.hex));
  }
  unsigned char upper[2] = {0, 0};
  cx_unhex("ABcd", 4, upper);
  CASE_EQ(upper[0], 0xab);
  CASE_EQ(upper[1], 0xcd);

  // The count limits the digits read: "1000" with n = 2 is 0x10 = 16.
  const struct {
    const char *s;
    size_t n;
    unsigned long v;
  } nums[] = {{"fF", 2, 255}, {"1000", 4, 4096}, {"1000", 2, 16}, {"", 0, 0}, 
              // the largest long, whatever its width
              {sizeof(long) == 8 ? "7fffffffffffffff" : "7fffffff", 2 * sizeof(long), LONG_MAX}};
  for (const auto &c : nums) CASE_EQ(cx_unhexn(c.s, c.n), c.v, vc::show(c.s));
}

// Signed parsing gives 0 for a value out of its range, the same result as for no digits, so
// callers cannot tell them apart. It gives up 98 short of INT64_MAX. Unsigned parsing wraps modulo
// 2^64: 99999999999999999999 less five times 2^64 leaves 7766279631452241919. It takes no sign, so
// "-1" is 0.
void Str_DecimalParsing() {
  const struct {
    const char *in;
    int64_t s64;
    uint64_t u64;
  } cases[] = {
      {"-42", -42, 0},
      {"  7x", 7, 7},
      {"99999999999999999999", 0, 7766279631452241919ULL},  // cut off / wraps
      {"-1", -1, 0},
      {"", 0, 0},
      {"\t 12", 12, 12},
      {"+5", 0, 0},
      {"- 5", 0, 0},
      {"922337203685477570", 922337203685477570LL, 922337203685477570ULL},
      {"9223372036854775709", 9223372036854775709LL, 9223372036854775709ULL},  // last accepted
      {"9223372036854775710", 0, 9223372036854775710ULL},
      {"-9223372036854775709", -9223372036854775709LL, 0},
      {"18446744073709551615", 0, 18446744073709551615ULL},
      {"18446744073709551616", 0, 0},
      {"\n1", 0, 0},  // only spaces and tabs are skipped
  };
  for (const auto &c : cases) {
    CASE_EQ(cx_to64(cx_str_s(c.in)), c.s64, vc::show(c.in));
    CASE_EQ(cx_tou64(cx_str_s(c.in)), c.u64, vc::show(c.in));
  }
  CASE_EQ(cx_tou64(cx_str_n("123", 2)), 12u);  // stops at the view's end
}

// A ".." segment is dropped without removing the segment before it: "/a//b/../c" keeps b. It goes
// only between two separators, so a leading "../x" and a final "/.." stay. A run of separators,
// '/' and '\\' mixed, shrinks to its first one.
void Str_RemoveDoubleDots() {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"/a//b/../c", "/a/b/c"}, {"\\..\\..\\x", "\\x"}, {"../x", "../x"},   {"/a/..", "/a/.."},
      {"/..", "/.."},              {"/../../etc", "/etc"}, {"a/...b", "a/...b"}, {"///", "/"},
      {"/a/..b/", "/a/..b/"},   {"", ""},               {"x/./y", "x/./y"},  {"/a\\/b", "/a\\b"},
  };
  for (const auto &c : cases) {
    // The function edits its argument in place and returns it, so each row is copied from its
    // literal into a writable buffer.
    char buf[64];
    strcpy(buf, c.in);
    CASE_EQ(cx_remove_double_dots(buf), buf);
    CASE_EQ(buf, c.out, vc::show(c.in));
  }
}

}  // namespace

// A new case function must be listed here too, since the runner reaches cases through the group's
// entries.
VC_GROUP(str_cases,
         {"Str", "ViewsOfCStrings", Str_ViewsOfCStrings},
         {"Str", "CaseInsensitiveCompareOfCStrings", Str_CaseInsensitiveCompareOfCStrings},
         {"Str", "ViewAgainstCString", Str_ViewAgainstCString},
         {"Str", "OrderedCompare", Str_OrderedCompare},
         {"Str", "DuplicateIsTerminatedCopy", Str_DuplicateIsTerminatedCopy},
         {"Str", "Search", Str_Search},
         {"Str", "Strip", Str_Strip},
         {"Str", "GlobMatchWithCaptures", Str_GlobMatchWithCaptures},
         {"Str", "GlobCapturesPointIntoTheString", Str_GlobCapturesPointIntoTheString},
         {"Str", "SplitIteratesItems", Str_SplitIteratesItems},
         {"Str", "HexBothWays", Str_HexBothWays},
         {"Str", "DecimalParsing", Str_DecimalParsing},
         {"Str", "RemoveDoubleDots", Str_RemoveDoubleDots});
