// The JSON printer: every formatter verb, the value printers and the sinks.
#include "cases.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../../json/json_test_util.h"

namespace {

using jt::printf_json;
using jt::Printed;

// %M printer that prints "x" and returns 1.
int print_x(tarn_print_fn_t fn, void *fnd, va_list *) { return fn("x", 1, fnd); }

// %M printer that takes an int from the list and prints it in brackets.
int print_bracketed(tarn_print_fn_t fn, void *fnd, va_list *ap) {
  return tarn_printf(fn, fnd, "[%d]", va_arg(*ap, int));
}

// Sink that records the length of every call.
int count_calls(const char *, int len, void *ud) {
  static_cast<std::string *>(ud)->append(std::to_string(len)).append(",");
  return len;
}

void Printf_Verbs() {
  const unsigned char dead[] = {0xde, 0xad};
  const char nul3[] = {'a', '\0', 'b'};
  struct Case {
    const char *what;
    Printed got;
    std::string want;
  } cases[] = {
      {"Q and d", printf_json("{%Q:%d}", "a", -5), "{\"a\":-5}"},
      {"Q null", printf_json("%Q", static_cast<const char *>(nullptr)), "\"\""},
      {".*Q", printf_json("%.*Q", 3, nul3), "\"a\\u0000b\""},
      {".*Q null", printf_json("%.*Q", 3, static_cast<const char *>(nullptr)), "\"\""},
      {"Q escapes", printf_json("%Q", "a\t\"\\\x01"), "\"a\\t\\\"\\\\\\u0001\""},
      {"Q all seven", printf_json("%Q", "\b\f\n\r\t\\\"/\x7f\xc3\xa9"), "\"\\b\\f\\n\\r\\t\\\\\\\"/\x7f\xc3\xa9\""},
      {"B", printf_json("%B,%B", 2, 0), "true,false"},
      // long is 64 bits on the PC, 32 on the microcontroller
      {"lu max", printf_json("%lu", ULONG_MAX), sizeof(long) == 8 ? "18446744073709551615" : "4294967295"},
      {"ld min", printf_json("%ld", LONG_MIN), sizeof(long) == 8 ? "-9223372036854775808" : "-2147483648"},
      {"u of -1", printf_json("%u", -1), "4294967295"},
      {"d min", printf_json("%d", INT_MIN), "-2147483648"},
      {"d zero", printf_json("%d %ld", 0, 0L), "0 0"},
      {"s", printf_json("%s|%s", "raw\"", static_cast<const char *>(nullptr)), "raw\"|"},
      {".*s", printf_json("%.*s|%.*s", 2, "abc", 3, static_cast<const char *>(nullptr)), "ab|"},
      {"g", printf_json("%g %g %g %g", 1.5, 1e21, -10.0, -1e-7), "1.5 1e+21 -10 -1e-07"},
      {".*g", printf_json("%.*g", 3, 2.71828), "2.72"},
      {"g specials", printf_json("%g %g %g %g", 0.0, -0.0, HUGE_VAL, -HUGE_VAL), "0 0 inf -inf"},
      {"g nan", printf_json("%g", std::nan("")), "nan"},
      {"V", printf_json("%V", 3, "abc"), "\"YWJj\""},
      {"V padding", printf_json("%V %V %V", 1, "a", 2, "ab", 0, ""), "\"YQ==\" \"YWI=\" \"\""},
      {"H", printf_json("%H", 2, dead), "\"dead\""},
      {"M", printf_json("<%M>", print_x), "<x>"},
      {"M takes arguments", printf_json("%M%d", print_bracketed, 7, 8), "[7]8"},
      {"unknown", printf_json("a%%b%zc", 5), "abc"},
      {"l before other verbs", printf_json("%lQ", "q"), "\"q\""},
      {"lone % at end", printf_json("ab%"), "ab"},
      {"%l at end", printf_json("ab%l"), "ab"},
      {"empty", printf_json(""), ""},
  };
  for (const Case &c : cases) {
    CASE_EQ(c.got.text, c.want, vc::show(c.what));
    // %M's own return (1 for print_x) is trusted; elsewhere the count is
    // what the sink accepted.
    CASE_EQ(c.got.count, static_cast<int>(c.want.size()), vc::show(c.what));
  }
  CASE_EQ(printf_json("%M", print_x).count, 1);
}

// Every byte, NUL included, gives a string the tokenizer accepts and the
// getter reads back as that byte; no control byte is left raw.
void Printf_QuotedTextIsValidJsonForEveryByte() {
  for (int b = 0; b < 256; b++) {
    const char text[] = {'<', static_cast<char>(b), '>'};
    Printed p = printf_json("%.*Q", 3, text);
    if (!CASE_TRUE(jt::tokenize(p.text) > 0, std::string("byte ") + vc::show(b) + " printed as " + vc::show(p.text)))
      return;
    char back[8];
    if (!CASE_EQ(tarn_get_string(p.text.data(), static_cast<int>(p.text.size()), "$", back, sizeof(back)), 3,
                 std::string("byte ") + vc::show(b)))
      return;
    CASE_EQ(std::string(back, 3), std::string(text, 3), std::string("byte ") + vc::show(b));
    if (b < 0x20) {
      CASE_EQ(p.text.find(static_cast<char>(b)), std::string::npos, std::string("byte ") + vc::show(b));
    }
  }
  CASE_EQ(printf_json("%Q", "\x0b\x1f\x7f").text, "\"\\u000b\\u001f\x7f\"");
}

void Printf_CallGranularity() {
  // Quoted strings, Base64 and hex go in runs of up to 512 bytes, however
  // many escapes or groups they hold; a longer run of plain bytes in one
  // call of its own; numbers in one call.
  std::string calls;
  tarn_printf(count_calls, &calls, "%Q", "a\n");
  CASE_EQ(calls, "5,");
  calls.clear();
  tarn_printf(count_calls, &calls, "%V", 4, "abcd");
  CASE_EQ(calls, "10,");
  calls.clear();
  std::string quotes(300, '"'), plain(2000, 'p');
  tarn_printf(count_calls, &calls, "%Q", quotes.c_str());
  CASE_EQ(calls, "511,91,");  // 602 bytes: the quotes and 300 escapes
  calls.clear();
  tarn_printf(count_calls, &calls, "%Q", ("\n" + plain).c_str());
  CASE_EQ(calls, "3,2000,1,");
  calls.clear();
  tarn_printf(count_calls, &calls, "%d%g", -1234, 1.25);
  CASE_EQ(calls, "5,4,");
}

void Printf_DoubleWidths() {
  struct Case {
    double d;
    int width;
    const char *want;
  } cases[] = {
      {123.456789, 6, "123.457"}, {1234567, 6, "1.23457e+06"}, {999999.5, 6, "1e+06"},
      {0.0001234, 6, "0.000123"}, {1e-105, 6, "1e-105"},      {15, 1, "2e+01"},
      {12345.678, 10, "12345.678"},
  };
  for (const Case &c : cases) {
    std::string out;
    CASE_EQ(tarn_print_dbl(jt::string_sink, &out, c.d, c.width), static_cast<int>(std::strlen(c.want)));
    CASE_EQ(out, c.want, vc::show(c.d) + " width " + vc::show(c.width));
  }
  // A width below 1 terminates and prints as width 1.
  for (int width : {0, -5}) {
    std::string a, b;
    tarn_print_dbl(jt::string_sink, &a, 15, width);
    tarn_print_dbl(jt::string_sink, &b, 15, 1);
    CASE_EQ(a, b);
  }
}

void Sinks_FixedBuffer() {
  char buf[8];
  std::memset(buf, '#', sizeof(buf));
  tarn_fixedbuf fb{buf, 4, 0};
  CASE_EQ(tarn_printf(tarn_print_fixed_buf, &fb, "{%Q:1}", "k"), 3);
  CASE_EQ(std::string(buf, 4), std::string("{\"k\0", 4));
  CASE_EQ(fb.len, 3);
  CASE_EQ(buf[4], '#');
  CASE_EQ(tarn_print_fixed_buf("z", 1, &fb), 0);  // full

  tarn_fixedbuf empty{buf, 0, 0};
  CASE_EQ(tarn_print_fixed_buf("z", 1, &empty), 0);
  CASE_EQ(buf[0], '{');  // a buffer of size 0 receives nothing, not even a NUL

  // Appends after what is stored.
  tarn_fixedbuf fb2{buf, 8, 0};
  tarn_print_fixed_buf("ab", 2, &fb2);
  tarn_print_fixed_buf("cd", 2, &fb2);
  CASE_EQ(buf, "abcd");

  CASE_EQ(tarn_snprintf(buf, 4, "{%Q:1}", "k"), 3);
  CASE_EQ(buf, "{\"k");
  CASE_EQ(tarn_snprintf(buf, sizeof(buf), "%d", 42), 2);
  CASE_EQ(buf, "42");
  CASE_EQ(tarn_snprintf(buf, sizeof(buf), "%z"), 0);
  CASE_EQ(buf, "");
  CASE_EQ(tarn_snprintf(nullptr, 0, "%d", 42), 0);
}

void Sinks_DynamicBuffer() {
  char *s = nullptr;
  std::string want;
  for (int i = 0; i < 300; i++) {
    std::string piece(static_cast<size_t>(i % 7 + 1), static_cast<char>('a' + i % 26));
    if (!CASE_EQ(tarn_print_dynamic_buf(piece.data(), static_cast<int>(piece.size()), &s),
                 static_cast<int>(piece.size())))
      return;
    want += piece;
  }
  if (!CASE_TRUE(s != nullptr)) return;
  CASE_EQ(std::string(s), want);
  std::free(s);

  // Heap strings the sink did not make: a short one and a short text in a
  // large block with old bytes behind its NUL; each grows from its end.
  s = strdup("xy");
  tarn_print_dynamic_buf("z", 1, &s);
  CASE_EQ(s, "xyz");
  std::free(s);
  s = static_cast<char *>(std::malloc(4096));
  if (!CASE_TRUE(s != nullptr)) return;
  std::memset(s, 'q', 4096);
  std::strcpy(s, "head");
  tarn_print_dynamic_buf("-tail", 5, &s);
  CASE_EQ(s, "head-tail");
  std::free(s);

  char *a = tarn_aprintf("{%Q:%d}", "n", 5);
  if (!CASE_TRUE(a != nullptr)) return;
  CASE_EQ(a, "{\"n\":5}");
  std::free(a);
  CASE_EQ(tarn_aprintf(""), nullptr);
  CASE_EQ(tarn_aprintf("%s%z", ""), nullptr);
}

void Sinks_NullCounts() {
  CASE_EQ(tarn_printf(tarn_print_null, nullptr, "{%Q:%d}", "ab", 100), 10);
  CASE_EQ(tarn_print_null("abc", 3, nullptr), 3);
}

void ValuePrinters_Direct() {
  std::string out;
  const std::string ulong_max = sizeof(long) == 8 ? "18446744073709551615" : "4294967295";
  CASE_EQ(tarn_print_long(jt::string_sink, &out, -1, 0), static_cast<int>(ulong_max.size()));
  CASE_EQ(out, ulong_max);
  out.clear();
  CASE_EQ(tarn_print_int(jt::string_sink, &out, -7, 1), 2);
  CASE_EQ(tarn_print_int(jt::string_sink, &out, -7, 0), 10);
  CASE_EQ(out, "-74294967289");
  out.clear();
  CASE_EQ(tarn_print_str(jt::string_sink, &out, "a\0\n", 3), 11);
  CASE_EQ(out, "\"a\\u0000\\n\"");
  out.clear();
  const unsigned char bytes[] = {0xff, 0x00, 0xfe, 0x01};
  CASE_EQ(tarn_print_b64(jt::string_sink, &out, bytes, 4), 10);
  CASE_EQ(out, "\"/wD+AQ==\"");
}

}  // namespace

VC_GROUP(print_cases,
         {"Printf", "Verbs", Printf_Verbs},
         {"Printf", "QuotedTextIsValidJsonForEveryByte", Printf_QuotedTextIsValidJsonForEveryByte},
         {"Printf", "CallGranularity", Printf_CallGranularity},
         {"Printf", "DoubleWidths", Printf_DoubleWidths},
         {"Sinks", "FixedBuffer", Sinks_FixedBuffer},
         {"Sinks", "DynamicBuffer", Sinks_DynamicBuffer},
         {"Sinks", "NullCounts", Sinks_NullCounts},
         {"ValuePrinters", "Direct", ValuePrinters_Direct});
