// The formatting engine: every verb and flag, the library's own verbs, and
// the front ends' buffer, heap and connection sinks.
#include "cases.h"
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cx.h"

namespace {

void to_string(char ch, void *param) { static_cast<std::string *>(param)->push_back(ch); }

// Everything the engine hands to its sink; the count must match it.
std::string F(const char *fmt, ...) {
  std::string out;
  va_list ap;
  va_start(ap, fmt);
  size_t n = cx_vrprintf(to_string, &out, fmt, &ap);
  va_end(ap);
  CASE_EQ(n, out.size(), vc::show(fmt));
  return out;
}

// %M printer taking a label and a number from the engine's argument list.
size_t pm_pair(cx_pc_t out, void *param, va_list *ap) {
  const char *label = va_arg(*ap, const char *);
  int v = va_arg(*ap, int);
  return cx_rprintf(out, param, "%s=%d", label, v);
}

// %M printer that runs the engine on the same argument list.
size_t pm_nested(cx_pc_t out, void *param, va_list *ap) {
  return cx_vrprintf(out, param, "[%Q,%d]", ap);
}

// %M printer whose count is trusted as given, even when it lies.
size_t pm_says_ten(cx_pc_t out, void *param, va_list *) {
  out('!', param);
  return 10;
}

struct Case {
  const char *fmt;
  std::string got;
  std::string want;
};
#define C(want, ...) Case{#__VA_ARGS__, F(__VA_ARGS__), want}

void IntegerVerbsAndFlags() {
  const Case cases[] = {
      C("42", "%d", 42),
      C("-42", "%d", -42),
      C("   42", "%5d", 42),
      C("42   |", "%-5d|", 42),
      C("00042", "%05d", 42),
      C("-0042", "%05d", -42),
      C("42", "%1d", 42),
      C("4294967295", "%u", -1),
      C("ff ff", "%x %X", 255, 255),
      C("0xff", "%#x", 255),
      C("0x00ff", "%#06x", 255),
      C("  0xff", "%#6x", 255),
      C("0xff  |", "%#-6x|", 255),
      C("ffffffff", "%x", -1),
      C("-1", "%ld", -1L),
      C(sizeof(long) == 8 ? "18446744073709551615" : "4294967295", "%lu", ULONG_MAX),
      C("-9223372036854775808", "%lld", INT64_MIN),
      C("9223372036854775808", "%llu", INT64_MIN),
      C("ffffffffffffffff", "%llx", (int64_t) -1),
      C("65535", "%hu", 65535),
      C("-1", "%hhd", -1),
      C("7", "%.3d", 7),  // precision does nothing to integers
      C("0x0", "%p", (void *) nullptr),
      C("0x1234abcd", "%p", (void *) (uintptr_t) 0x1234abcd),
      C("    0x10", "%8p", (void *) (uintptr_t) 16),
      C("0", "%d", 0),
  };
  for (const Case &c : cases) CASE_EQ(c.got, c.want, vc::show(c.fmt));
}

// Where the engine's integer verbs mean what C's do, the texts agree.
void IntegerVerbsAgreeWithC() {
  const char *fmts[] = {"%d", "%7d", "%-7d|", "%07d", "%u", "%9u", "%x", "%#x", "%#010x", "%-9x|"};
  const int values[] = {0, 1, -1, 9, 10, 255, -256, 65535, 123456789, INT32_MIN, INT32_MAX};
  for (const char *f : fmts) {
    for (int v : values) {
      if (v == 0 && strchr(f, '#') != nullptr) continue;  // C prints no 0x for zero
      char want[64];
      snprintf(want, sizeof(want), f, v);
      CASE_EQ(F(f, v), want, vc::show(f) + " " + vc::show(v));
    }
  }
  // newlib-nano's printf has no long long: those texts are compared only
  // where the C library prints them.
  char probe[8];
  snprintf(probe, sizeof(probe), "%lld", 1LL << 40 >> 40);
  if (strcmp(probe, "1") != 0) return;
  const int64_t big[] = {INT64_MIN, INT64_MAX, -1, 1LL << 40};
  for (int64_t v : big) {
    char want[128];
    snprintf(want, sizeof(want), "%lld|%llu|%llx|%22lld", (long long) v, (unsigned long long) v,
             (unsigned long long) v, (long long) v);
    CASE_EQ(F("%lld|%llu|%llx|%22lld", v, v, v, v), want);
  }
}

void FloatsCharsAndStrings() {
  const Case cases[] = {
      C("0.5", "%g", 0.5),
      C("0.5", "%f", 0.5),
      C("3.14", "%.3g", 3.14159),
      C("3.14159", "%g", 3.14159),
      C("1.23457e+06", "%g", 1234567.0),
      C("  -2.5", "%6g", -2.5),
      C("-2.5  |", "%-6g|", -2.5),
      C("3.14159", "%.*g", -1, 3.14159),  // negative precision: unset
      C("3", "%.*g", 1, 3.14159),
      C("A", "%c", 65),
      C("A", "%5c", 65),  // no padding for %c
      C("abc", "%.*s", 3, "abcdef"),
      C("ab", "%.*s", 10, "ab"),
      C("abcdef", "%.*s", -1, "abcdef"),
      C("", "%s", (const char *) nullptr),
      C("   ", "%3s", (const char *) nullptr),
      C("                       abc", "%26s", "abc"),
      C("abc  |", "%-5s|", "abc"),
      C("00abc", "%05s", "abc"),
      C("   ab", "%5.10s", "ab"),
      C("  abc", "%5.3s", "abcdef"),
      C("%", "%%"),
      C("%y", "%y"),
      C("%y 5", "%y %d", 5),  // unknown verbs take no argument
      C("a%", "a%"),
      C("a%", "a%-05"),
      C("a%", "a%ll"),
  };
  for (const Case &c : cases) CASE_EQ(c.got, c.want, vc::show(c.fmt));
}

void QuotedHexAndBase64Verbs() {
  const unsigned char bytes[] = {0x00, 0xab, 0xff};
  const Case cases[] = {
      C("\"a\\n\\\"\"", "%Q", "a\n\""),
      C("\"\\b\\f\\n\\r\\t\\\\\\\"\"", "%Q", "\b\f\n\r\t\\\""),
      C("\"\\u0001/\\u001f\x7f\x80\"", "%Q", "\x01/\x1f\x7f\x80"),  // other bytes pass raw
      C("\"\"", "%Q", (const char *) nullptr),
      C("\"ab\"", "%.2Q", "abcd"),
      C("\"a\\nb\"", "%.*Q", 3, "a\nbcd"),
      C("  \"ab\"", "%4Q", "ab"),  // pads go outside the quotes
      C("\"ab\"  |", "%-4Q|", "ab"),
      C("\"00abff\"", "%H", 3, bytes),
      C("\"\"", "%H", 0, bytes),
      C("\"\"", "%H", -2, bytes),
      C("\"aGVsbG8=\"", "%V", 5, "hello"),
      C("\"YWJj\"", "%V", 3, "abc"),
      C("\"YQ==\"", "%V", 1, "a"),
      C("\"AAA=\"", "%V", 2, "\0\0"),
      C("\"\"", "%V", 0, "x"),
      C("<ab=3|99>", "<%M|%d>", pm_pair, "ab", 3, 99),
      C("[\"x\",7] 8", "%M %d", pm_nested, "x", 7, 8),
  };
  for (const Case &c : cases) CASE_EQ(c.got, c.want, vc::show(c.fmt));

  std::string out;
  CASE_EQ(cx_rprintf(to_string, &out, "a%Mb", pm_says_ten), 12u);
  CASE_EQ(out, "a!b");
}

// Whatever the bytes, %Q gives a JSON string that reads back as them.
void QuotedTextIsValidJsonForEveryByte() {
  for (int b = 1; b < 256; b++) {
    const char text[] = {'<', (char) b, '>', '\0'};
    char *quoted = cx_mprintf("%Q", text);
    if (!CASE_TRUE(quoted != nullptr)) return;
    char *back = cx_json_get_str(cx_str_s(quoted), "$");
    CASE_EQ(back, text, std::string("byte ") + vc::show(b) + " printed as " + vc::show(quoted));
    if (b < 0x20) {
      CASE_EQ(strchr(quoted, b), nullptr, std::string("byte ") + vc::show(b));
    }
    free(back);
    free(quoted);
  }
}

void SnprintfTruncatesAndReportsFullLength() {
  char buf[16];
  memset(buf, '#', sizeof(buf));
  CASE_EQ(cx_snprintf(buf, 8, "%s", "abcdefghij"), 10u);
  CASE_EQ(buf, "abcdefg");
  CASE_EQ(buf[8], '#');  // nothing past the buffer

  CASE_EQ(cx_snprintf(nullptr, 0, "%d", 12345), 5u);

  memset(buf, '#', sizeof(buf));
  CASE_EQ(cx_snprintf(buf, 1, "%d", 7), 1u);
  CASE_EQ(buf[0], '\0');
  CASE_EQ(buf[1], '#');

  // Exactly filling: len - 1 characters fit.
  CASE_EQ(cx_snprintf(buf, 4, "%s", "abc"), 3u);
  CASE_EQ(buf, "abc");
  CASE_EQ(cx_snprintf(buf, 4, "%s", "abcd"), 4u);
  CASE_EQ(buf, "abc");
  CASE_EQ(cx_snprintf(buf, sizeof(buf), ""), 0u);
  CASE_EQ(buf, "");
}

void VasprintfUsesCallerBufferOrAllocates() {
  char mem[8];
  char *p = mem;
  CASE_EQ(cx_asprintf(&p, sizeof(mem), "%s-%d", "ab", 1234), 7u);  // 7 < 8: fits
  CASE_TRUE(p == mem);
  CASE_EQ(mem, "ab-1234");

  p = mem;
  CASE_EQ(cx_asprintf(&p, sizeof(mem), "%s-%d", "ab", 12345), 8u);  // needs the heap
  if (!CASE_TRUE(p != mem)) return;
  CASE_EQ(p, "ab-12345");
  free(p);

  // The argument list is read twice, once per pass.
  std::string longer(300, 'z');
  p = mem;
  CASE_EQ(cx_asprintf(&p, sizeof(mem), "%s%d%Q", longer.c_str(), 5, "q"), 304u);
  if (!CASE_TRUE(p != mem)) return;
  CASE_EQ(std::string(p), longer + "5\"q\"");
  free(p);

  p = nullptr;
  CASE_EQ(cx_asprintf(&p, 0, "x%d", 9), 2u);
  if (!CASE_TRUE(p != nullptr)) return;
  CASE_EQ(p, "x9");
  free(p);
}

void MprintfAlwaysAllocates() {
  char *s = cx_mprintf("");
  if (!CASE_TRUE(s != nullptr)) return;
  CASE_EQ(s, "");
  free(s);
  s = cx_mprintf("%s:%u", "port", 8080u);
  if (!CASE_TRUE(s != nullptr)) return;
  CASE_EQ(s, "port:8080");
  free(s);
}

void PrintfAppendsToSendBuffer() {
  cx_connection c;
  memset(&c, 0, sizeof(c));
  CASE_EQ(cx_printf(&c, "%s", "hi"), 2u);
  if (!CASE_TRUE(c.send.buf != nullptr)) return;
  CASE_EQ(c.send.len, 2u);
  CASE_EQ(std::string((const char *) c.send.buf, 3), std::string("hi\0", 3));

  // Growth across several 64-byte steps keeps the earlier text.
  std::string tail(150, 'x');
  CASE_EQ(cx_printf(&c, "%s|%d", tail.c_str(), 42), 153u);
  CASE_EQ(c.send.len, 155u);
  CASE_EQ(c.send.size % 64, 0u);
  CASE_EQ(std::string((const char *) c.send.buf, c.send.len), "hi" + tail + "|42");
  CASE_EQ(c.send.buf[c.send.len], '\0');
  cx_iobuf_free(&c.send);
}

void GrowableSinks() {
  cx_iobuf io;
  memset(&io, 0, sizeof(io));
  std::string text(100, 'k');
  CASE_EQ(cx_rprintf(cx_putchar_iobuf, &io, "%s", text.c_str()), 100u);
  CASE_EQ(io.len, 100u);
  CASE_EQ(io.size, 128u);  // two 64-byte steps
  CASE_EQ(std::string((const char *) io.buf, io.len), text);
  CASE_EQ(io.buf[io.len], '\0');
  cx_iobuf_free(&io);

  char *s = nullptr;
  CASE_EQ(cx_rprintf(cx_putchar_realloc, &s, "ab%d%c", 5, 'z'), 4u);
  if (!CASE_TRUE(s != nullptr)) return;
  CASE_EQ(s, "ab5z");
  free(s);
}

void LldConvertsWithoutTerminator() {
  const struct {
    int64_t v;
    bool is_signed, is_hex;
    const char *want;
  } cases[] = {
      {0, true, false, "0"},
      {0, false, true, "0"},
      {-1, true, false, "-1"},
      {-1, false, false, "18446744073709551615"},
      {-1, false, true, "ffffffffffffffff"},
      {INT64_MIN, true, false, "-9223372036854775808"},
      {INT64_MAX, true, false, "9223372036854775807"},
      {0xabcdef, false, true, "abcdef"},
      {-255, true, true, "-ff"},
  };
  for (const auto &c : cases) {
    char buf[32];
    memset(buf, '#', sizeof(buf));
    size_t n = cx_lld(buf, c.v, c.is_signed, c.is_hex);
    CASE_EQ(std::string(buf, n), c.want);
    CASE_EQ(buf[n], '#');
  }
}

}  // namespace

VC_GROUP(fmt_cases,
         {"Formatter", "IntegerVerbsAndFlags", IntegerVerbsAndFlags},
         {"Formatter", "IntegerVerbsAgreeWithC", IntegerVerbsAgreeWithC},
         {"Formatter", "FloatsCharsAndStrings", FloatsCharsAndStrings},
         {"Formatter", "QuotedHexAndBase64Verbs", QuotedHexAndBase64Verbs},
         {"Formatter", "QuotedTextIsValidJsonForEveryByte", QuotedTextIsValidJsonForEveryByte},
         {"Formatter", "SnprintfTruncatesAndReportsFullLength", SnprintfTruncatesAndReportsFullLength},
         {"Formatter", "VasprintfUsesCallerBufferOrAllocates", VasprintfUsesCallerBufferOrAllocates},
         {"Formatter", "MprintfAlwaysAllocates", MprintfAlwaysAllocates},
         {"Formatter", "PrintfAppendsToSendBuffer", PrintfAppendsToSendBuffer},
         {"Formatter", "GrowableSinks", GrowableSinks},
         {"Formatter", "LldConvertsWithoutTerminator", LldConvertsWithoutTerminator});
