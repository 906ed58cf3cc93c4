// Double to text and text to double: the documented digit rules, the
// exponent suffix, truncation, and the magnitudes at the ends of the range.
#include <float.h>
#include "cases.h"
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "../../../src/common/dtoa.h"
#include "cx.h"

namespace {

std::string dtoa(double d, int width) {
  char buf[64];
  memset(buf, '#', sizeof(buf));
  size_t n = cx_dtoa(buf, sizeof(buf), d, width);
  CASE_TRUE(n <= 39u, vc::show(d));
  CASE_EQ(strlen(buf), n, vc::show(d));
  return std::string(buf);
}

void Dtoa_DocumentedTexts() {
  const struct {
    double d;
    int width;
    const char *want;
  } cases[] = {
      {0, 6, "0"},
      {-0.0, 6, "0"},
      {1, 6, "1"},
      {0.5, 6, "0.5"},
      {100, 6, "100"},
      {-100, 6, "-100"},
      {-10, 6, "-10"},
      {123.456789, 6, "123.457"},
      {3.14159, 3, "3.14"},
      {1234567, 6, "1.23457e+06"},
      {-1234567, 6, "-1.23457e+06"},
      {999999.5, 6, "1e+06"},
      {999999, 6, "999999"},
      {0.000001, 6, "1e-06"},
      {-0.0000001, 6, "-1e-07"},
      {0.00001, 6, "0.00001"},
      {0.0001234, 6, "0.000123"},
      {1e100, 6, "1e+100"},
      {1e-105, 6, "1e-105"},
      {1.5e123, 6, "1.5e+123"},
      {1e21, 6, "1e+21"},
      {2.71828, 3, "2.72"},
      {7, 1, "7"},
      {15, 1, "2e+01"},
      {0.1, 1, "1e-01"},
      {12345.678, 10, "12345.678"},
      {HUGE_VAL, 6, "inf"},
      {-HUGE_VAL, 6, "-inf"},
      {NAN, 6, "nan"},
  };
  for (const auto &c : cases) CASE_EQ(dtoa(c.d, c.width), c.want, vc::show(c.d) + " width " + vc::show(c.width));
}

void Dtoa_TruncatesLikeSnprintf() {
  char buf[8];
  memset(buf, '#', sizeof(buf));
  CASE_EQ(cx_dtoa(buf, 3, 123.456789, 6), 7u);
  CASE_EQ(buf, "12");
  CASE_EQ(buf[3], '#');
  CASE_EQ(cx_dtoa(buf, 1, -HUGE_VAL, 6), 4u);
  CASE_EQ(buf, "");
  CASE_EQ(cx_dtoa(nullptr, 0, 42.0, 6), 2u);
}

void Dtoa_ExponentSuffix() {
  const struct {
    int e;
    char sign;
    const char *want;
  } cases[] = {{0, '+', "e+00"}, {6, '+', "e+06"}, {42, '+', "e+42"}, {105, '+', "e+105"},
               {123, '-', "e-123"}, {400, '+', "e+400"}, {401, '+', ""}};
  for (const auto &c : cases) {
    char buf[8] = {0};
    size_t n = velvo::detail::addexp(buf, c.e, c.sign);
    CASE_EQ(std::string(buf, n), c.want, vc::show(c.e));
  }
}

// The text reads back as the value it stands for, to the digits asked for,
// across the whole range including the huge and subnormal magnitudes.
void Dtoa_ReadsBackAcrossTheRange() {
  const double mantissas[] = {1, 1.5, 2.5, 3.14159, 9.99999, 9.9999996, 7.0000001};
  for (int width : {1, 3, 6, 12}) {
    for (int k = -324; k <= 308; k++) {
      for (double m : mantissas) {
        double v = m * pow(10.0, k);
        if (v == 0 || isinf(v)) continue;
        for (double d : {v, -v}) {
          std::string s = dtoa(d, width);
          if (!CASE_EQ(s.find_first_not_of("0123456789.e+-"), std::string::npos, vc::show(s))) return;
          double back = strtod(s.c_str(), nullptr);
          // Rounding is at `width` significant digits, but values below 1
          // in plain form stop after `width` digits behind the point: up to
          // a whole unit of the last digit is cut off there. Half a unit
          // elsewhere, and of the subnormal grid.
          bool plain_small = fabs(d) < 1 && s.find('e') == std::string::npos;
          double tol = (plain_small ? pow(10.0, -width) * 1.01 : fabs(d) * pow(10.0, 1 - width) * 0.51) + 5e-324;
          if (!CASE_TRUE(fabs(back - d) <= tol, vc::show(d) + " width " + vc::show(width) + " -> " + vc::show(s)))
            return;
        }
      }
    }
  }
  CASE_EQ(dtoa(DBL_MAX, 6), "1.79769e+308");
  CASE_EQ(dtoa(-DBL_MAX, 6), "-1.79769e+308");
  CASE_EQ(dtoa(DBL_MIN, 6), "2.22507e-308");
  CASE_EQ(dtoa(4.9406564584124654e-324, 6), "4.94066e-324");
}

void Dtoa_OddWidthsTerminate() {
  // Widths below 1 print like width 1; very wide ones stop at 39 characters.
  for (int width : {0, -1, -1000}) {
    CASE_EQ(dtoa(15, width), "2e+01");
    CASE_EQ(dtoa(0.25, width), "3e-01");
  }
  for (double d : {1.0 / 3, 1e38, -1e38, 123456789.125, 1e300, 1e-30, 1e-40, -1e-37}) {
    std::string s = dtoa(d, 1000000);
    CASE_TRUE(s.size() > 10u, vc::show(d));
    // No rounding digit is left at such widths: the digits are cut.
    CASE_NEAR(strtod(s.c_str(), nullptr) / d, 1.0, 1e-6, s);
  }
  // Integer digits that fill the buffer are not taken for trailing zeros.
  CASE_EQ(dtoa(1e38, 39).size(), 39u);
  CASE_EQ(dtoa(1e38, 39).substr(0, 15), "100000000000000");
}

void Atod_ReadsNumbersAndReportsLength() {
  const struct {
    const char *text;
    int len;
    double want;
    int numlen;
  } cases[] = {
      {"-12.5e2", 7, -1250, 7}, {"+5", 2, 5, 2},          {"abc", 3, 0, 0},
      {".5", 2, 0.5, 2},        {"5.", 2, 5, 2},          {"1e", 2, 1, 2},
      {"1e-+2", 5, 0.01, 5},    {"123", 2, 12, 2},        {".", 1, 0, 1},
      {"e5", 2, 0, 2},          {"42,", 3, 42, 2},        {"1E3x", 4, 1000, 3},
      {"2e+3", 4, 2000, 4},     {"1e3080", 6, 1e308, 5},  {"7\x80", 2, 7, 1},
      {"0.125", 5, 0.125, 5},   {"", 0, 0, 0},            {"5", -1, 0, 0},
  };
  for (const auto &c : cases) {
    int numlen = -1;
    CASE_DOUBLE_EQ(cx_atod(c.text, c.len, &numlen), c.want, c.text);
    CASE_EQ(numlen, c.numlen, vc::show(c.text));
  }
  int numlen = -1;
  double neg = cx_atod("-", 1, &numlen);
  CASE_EQ(numlen, 1);
  CASE_TRUE(neg == 0 && signbit(neg));
  CASE_TRUE(isinf(cx_atod("1e400", 5, nullptr)));
  CASE_EQ(cx_atod("1e-400", 6, nullptr), 0.0);
}

}  // namespace

VC_GROUP(numbers_cases,
         {"Dtoa", "DocumentedTexts", Dtoa_DocumentedTexts},
         {"Dtoa", "TruncatesLikeSnprintf", Dtoa_TruncatesLikeSnprintf},
         {"Dtoa", "ExponentSuffix", Dtoa_ExponentSuffix},
         {"Dtoa", "ReadsBackAcrossTheRange", Dtoa_ReadsBackAcrossTheRange},
         {"Dtoa", "OddWidthsTerminate", Dtoa_OddWidthsTerminate},
         {"Atod", "ReadsNumbersAndReportsLength", Atod_ReadsNumbersAndReportsLength});
