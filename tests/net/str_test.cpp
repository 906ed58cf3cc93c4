// String views and text helpers: comparisons, search, trimming, glob
// matching with captures, item splitting, hex and decimal conversion and
// path clean-up.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "cx.h"

namespace {

// A null view becomes an empty string, since std::string must not be built from a null pointer.
// Null and empty views therefore look alike through S, so a test that cares about the difference
// checks ptr itself.
std::string S(cx_str s) { return s.ptr == nullptr ? std::string() : std::string(s.ptr, s.len); }

// Reduces a result to -1, 0 or 1, so cases depend only on its sign: 7 gives 1 - 0 = 1 and -32
// gives 0 - 1 = -1.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(Str, ViewsOfCStrings) {
  cx_str a = cx_str_s("abc");
  EXPECT_EQ(a.len, 3u);
  EXPECT_EQ(S(a), "abc");
  cx_str null = cx_str_s(nullptr);
  EXPECT_EQ(null.ptr, nullptr);
  EXPECT_EQ(null.len, 0u);
  const char *text = "abcdef";
  cx_str n = cx_str_n(text + 1, 2);
  // Pointer equality shows that the view borrows the caller's bytes. It covers "bc" with no
  // terminator after it, so code must stop at len.
  EXPECT_EQ(n.ptr, text + 1);
  EXPECT_EQ(n.len, 2u);
}

TEST(Str, CaseInsensitiveCompareOfCStrings) {
  // n is an upper bound on the characters compared: "abc" and "abd" are equal for n = 2 because
  // the third is not reached, and n = 0 compares nothing. A string that ends before n sorts below
  // the longer one.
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
    EXPECT_EQ(sign(cx_ncasecmp(c.a, c.b, c.n)), c.want) << c.a << " " << c.b << " " << c.n;
  }
  EXPECT_EQ(cx_casecmp("Content-Length", "content-length"), 0);
  EXPECT_LT(cx_casecmp("content", "content-length"), 0);
  // '@' is the character just before 'A', so it catches a lower-casing range that starts one too
  // early.
  char upper = 'Q', other = '@';
  EXPECT_EQ(cx_lower(&upper), 'q');
  EXPECT_EQ(cx_lower(&other), '@');
}

TEST(Str, ViewAgainstCString) {
  // "ABC" against "abc" separates the two signs: 'A' is 65 and 'a' is 97, so exact is -1 while
  // nocase is 0. A null view counts as empty: equal to "" and below "a".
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
    EXPECT_EQ(sign(cx_vcmp(&c.view, c.s)), c.exact) << S(c.view) << " vs " << c.s;
    EXPECT_EQ(sign(cx_vcasecmp(&c.view, c.s)), c.nocase) << S(c.view) << " vs " << c.s;
  }
}

TEST(Str, OrderedCompare) {
  const struct {
    const char *a, *b;
    int want;
  } cases[] = {
      {"ab", "abc", -1}, {"b", "abc", 1}, {"abc", "abc", 0}, {"", "", 0}, {"abc", "", 1},
      {"\x80", "a", -1},  // characters compare as signed
  };
  for (const auto &c : cases) {
    // No sign() here: the result must be exactly -1, 0 or 1. The first differing character decides
    // before length does, so "b" is above "abc".
    EXPECT_EQ(cx_strcmp(cx_str_s(c.a), cx_str_s(c.b)), c.want) << c.a << " vs " << c.b;
  }
}

TEST(Str, DuplicateIsTerminatedCopy) {
  const char text[] = "abcdef";
  cx_str d = cx_strdup(cx_str_n(text, 3));
  ASSERT_NE(d.ptr, nullptr);
  EXPECT_NE(d.ptr, text);
  EXPECT_EQ(d.len, 3u);
  // The source has 'd' at index 3, so this passes only if the copy wrote its own terminator there.
  EXPECT_STREQ(d.ptr, "abc");
  // The copy belongs to the caller. The cast is needed because ptr points to const.
  free((void *) d.ptr);

  // Zero length or a null pointer is enough to get a null result, even for null with length 5, so
  // there is nothing to free afterwards.
  for (cx_str empty : {cx_str_n(nullptr, 0), cx_str_n(text, 0), cx_str_n(nullptr, 5)}) {
    cx_str e = cx_strdup(empty);
    EXPECT_EQ(e.ptr, nullptr);
    EXPECT_EQ(e.len, 0u);
  }
}

TEST(Str, Search) {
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
      EXPECT_EQ(p, nullptr) << S(c.hay) << " / " << c.needle;
    } else {
      // The result points into the haystack at the first match. For "ab" in "aaab" the search must
      // retry after the partial match at index 0 and end at ptr + 2.
      EXPECT_EQ(p, c.hay.ptr + c.at) << S(c.hay) << " / " << c.needle;
    }
  }
}

TEST(Str, Strip) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {" \tx y\r\n", "x y"}, {"abc", "abc"}, {"   ", ""}, {"", ""}, {"\n\na", "a"}, {"a\v", "a\v"},
  };
  for (const auto &c : cases) EXPECT_EQ(S(cx_strstrip(cx_str_s(c.in))), c.out) << c.in;
}

TEST(Str, GlobMatchWithCaptures) {
  // The pattern must cover the whole string. '*' stops at a slash, '#' crosses slashes and '?'
  // takes one character: on "/a/b/c", "/#/?" gives '#' "a/b" and '?' "c".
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
    // Zeroing makes unwritten slots read as null, which the collecting loop below uses as its end
    // mark.
    memset(caps, 0, sizeof(caps));
    bool ok = cx_match(cx_str_s(c.str), cx_str_s(c.pat), caps);
    EXPECT_EQ(ok, c.ok) << c.str << " ~ " << c.pat;
    // The arguments are reversed here: pattern first, then string. Both functions must reach the
    // same verdict.
    EXPECT_EQ(cx_globmatch(c.pat, strlen(c.pat), c.str, strlen(c.str)), c.ok) << c.str << " ~ " << c.pat;
    if (!ok || !c.ok) continue;
    std::vector<std::string> got;
    // The end test is on ptr, not len, because an empty capture is still a capture: "" against "*"
    // yields one.
    for (size_t i = 0; i < 8 && caps[i].ptr != nullptr; i++) got.push_back(S(caps[i]));
    EXPECT_EQ(got, c.caps) << c.str << " ~ " << c.pat;
  }
}

TEST(Str, GlobCapturesPointIntoTheString) {
  const char *s = "/api/one/x";
  cx_str caps[2] = {};
  ASSERT_TRUE(cx_match(cx_str_s(s), cx_str_s("/api/*/x"), caps));
  // Offset 5 skips "/api/". Captures are views, so they are valid only as long as the matched
  // string.
  EXPECT_EQ(caps[0].ptr, s + 5);
  EXPECT_EQ(caps[0].len, 3u);
  EXPECT_EQ(caps[1].ptr, nullptr);
}

using Items = std::vector<std::pair<std::string, std::string>>;

Items split_all(const char *text, char sep) {
  Items out;
  cx_str s = cx_str_s(text), k, v;
  // Each cx_split call moves s past one item and returns false once nothing is left. The guard
  // ends the test after 32 items should s ever fail to advance.
  for (int guard = 0; guard < 32 && cx_split(&s, &k, &v, sep); guard++) out.emplace_back(S(k), S(v));
  return out;
}

TEST(Str, SplitIteratesItems) {
  // Only the first '=' separates key from value, so "a=b=c" gives "a" and "b=c". A trailing
  // separator adds no item, while a leading or doubled one yields an empty item.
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
  for (const auto &c : cases) EXPECT_EQ(split_all(c.in, c.sep), c.items) << c.in;

  // cx_commalist splits at commas; key and value may be left out.
  cx_str s = cx_str_s("a=1,b"), k;
  ASSERT_TRUE(cx_commalist(&s, &k, nullptr));
  EXPECT_EQ(S(k), "a");
  // With both outputs null the item "b" is still consumed, which is why the next call finds
  // nothing.
  ASSERT_TRUE(cx_commalist(&s, nullptr, nullptr));
  EXPECT_FALSE(cx_commalist(&s, &k, nullptr));
  cx_str null = cx_str_n(nullptr, 3);
  EXPECT_FALSE(cx_commalist(&null, &k, nullptr));
}

TEST(Str, HexBothWays) {
  const struct {
    // A std::string with an explicit length is needed because the second case starts with a zero
    // byte, where a C string would end.
    std::string bytes;
    const char *hex;
  } cases[] = {
      {"", ""}, {std::string("\x00\x01\x7f\x80\xff", 5), "00017f80ff"}, {"Hi!", "486921"},
  };
  for (const auto &c : cases) {
    char text[32];
    // The '#' fill exposes a missing terminator, also for empty input, where the terminator is all
    // that gets written.
    memset(text, '#', sizeof(text));
    EXPECT_EQ(cx_hex(c.bytes.data(), c.bytes.size(), text), text);
    EXPECT_STREQ(text, c.hex);
    unsigned char back[16] = {0};
    // The length counts hex digits, not bytes: 10 digits fill 5 bytes of back.
    cx_unhex(c.hex, strlen(c.hex), back);
    EXPECT_EQ(std::string((const char *) back, c.bytes.size()), c.bytes) << c.hex;
  }
  unsigned char upper[2] = {0, 0};
  cx_unhex("ABcd", 4, upper);
  EXPECT_EQ(upper[0], 0xab);
  EXPECT_EQ(upper[1], 0xcd);

  const struct {
    const char *s;
    size_t n;
    unsigned long v;
  } nums[] = {{"fF", 2, 255}, {"1000", 4, 4096}, {"1000", 2, 16}, {"", 0, 0}, {"7fffffffffffffff", 16, 0x7fffffffffffffffUL}};
  // n limits the digits read: "1000" is 0x1000 = 4096 with four digits, but 0x10 = 16 with two.
  for (const auto &c : nums) EXPECT_EQ(cx_unhexn(c.s, c.n), c.v) << c.s;
}

TEST(Str, DecimalParsing) {
  // Digits must follow the optional minus directly, so "+5" and "- 5" give 0, and parsing stops at
  // the first non-digit. Out of range, the signed parser returns 0 while the unsigned one wraps
  // modulo 2^64: 18446744073709551616 is 2^64 and gives 0. The unsigned parser gives 0 for
  // negative input.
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
    EXPECT_EQ(cx_to64(cx_str_s(c.in)), c.s64) << c.in;
    EXPECT_EQ(cx_tou64(cx_str_s(c.in)), c.u64) << c.in;
  }
  EXPECT_EQ(cx_tou64(cx_str_n("123", 2)), 12u);  // stops at the view's end
}

TEST(Str, RemoveDoubleDots) {
  // A ".." between two separators is dropped without removing the directory before it, so
  // "/a//b/../c" becomes "/a/b/c", not "/a/c". Runs of slashes and backslashes shrink to their
  // first character. A ".." at the very start or end stays.
  const struct {
    const char *in, *out;
  } cases[] = {
      {"/a//b/../c", "/a/b/c"}, {"\\..\\..\\x", "\\x"}, {"../x", "../x"},   {"/a/..", "/a/.."},
      {"/..", "/.."},              {"/../../etc", "/etc"}, {"a/...b", "a/...b"}, {"///", "/"},
      {"/a/..b/", "/a/..b/"},   {"", ""},               {"x/./y", "x/./y"},  {"/a\\/b", "/a\\b"},
  };
  for (const auto &c : cases) {
    char buf[64];
    // The function edits its argument in place and returns the same pointer, so each literal is
    // first copied to writable memory.
    strcpy(buf, c.in);
    EXPECT_EQ(cx_remove_double_dots(buf), buf);
    EXPECT_STREQ(buf, c.out) << c.in;
  }
}

}  // namespace
