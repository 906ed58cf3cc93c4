// Number text conversion: doubles to text and decimal text to doubles, by
// plain arithmetic so that every target gives the same results.
#include "common/decimal.h"
#include "common/dtoa.h"
#include "cx.h"

extern "C" size_t cx_dtoa(char *dst, size_t dstlen, double d, int width) {
  char buf[velvo::detail::kDtoaBufSize];
  size_t n = velvo::detail::format_double(buf, d, width);
  cx_snprintf(dst, dstlen, "%s", buf);
  return n;
}

extern "C" double cx_atod(const char *p, int len, int *numlen) {
  // Exponent digits stop being taken once the exponent reaches 308.
  velvo::detail::DecimalText r = velvo::detail::scan_decimal<true>(p, len, 308);
  if (numlen != nullptr) *numlen = r.end;
  return r.value;
}
