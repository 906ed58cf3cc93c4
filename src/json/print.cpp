// The JSON printer: sinks, value printers and the formatter with JSON verbs.
#include <cstdlib>
#include <cstring>

#include "common/dtoa.h"
#include "common/escape.h"
#include "common/hex.h"
#include "tarn.h"

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int print_char(tarn_print_fn_t fn, void *fnd, char c) { return fn(&c, 1, fnd); }

int print_hex(tarn_print_fn_t fn, void *fnd, const unsigned char *p, int n) {
  return (int) velvo::detail::quoted_hex(p, n > 0 ? (size_t) n : 0,
                                         [&](char c) { return (size_t) print_char(fn, fnd, c); });
}

bool starts_with(const char *s, const char *prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

extern "C" int tarn_print_fixed_buf(const char *ptr, int len, void *fndata) {
  tarn_fixedbuf *fb = static_cast<tarn_fixedbuf *>(fndata);
  if (fb->size <= 0 || fb->len < 0 || fb->len >= fb->size) return 0;
  int n = fb->size - fb->len - 1;
  if (len < n) n = len < 0 ? 0 : len;
  if (n > 0) std::memcpy(fb->ptr + fb->len, ptr, static_cast<size_t>(n));
  fb->len += n;
  fb->ptr[fb->len] = '\0';
  return n;
}

extern "C" int tarn_print_dynamic_buf(const char *ptr, int len, void *fndata) {
  char **s = static_cast<char **>(fndata);
  if (len < 0) return 0;
  size_t cur = *s != nullptr ? std::strlen(*s) : 0;
  size_t n = static_cast<size_t>(len);
  size_t size = (cur + n + 257) & ~static_cast<size_t>(255);
  char *p = static_cast<char *>(std::realloc(*s, size));
  if (p == nullptr) return 0;
  std::memcpy(p + cur, ptr, n);
  p[cur + n] = '\0';
  *s = p;
  return len;
}

extern "C" int tarn_print_null(const char *, int len, void *) { return len; }

extern "C" int tarn_print_buf(tarn_print_fn_t fn, void *fnd, const char *buf, int len) {
  return len > 0 ? fn(buf, len, fnd) : 0;
}

extern "C" int tarn_print_long(tarn_print_fn_t fn, void *fnd, long val, int is_signed) {
  char buf[24];
  char *end = buf + sizeof(buf), *p = end;
  bool neg = is_signed != 0 && val < 0;
  // The magnitude as unsigned: also right for the most negative value.
  unsigned long u = neg ? 0UL - static_cast<unsigned long>(val) : static_cast<unsigned long>(val);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (neg) *--p = '-';
  return fn(p, static_cast<int>(end - p), fnd);
}

extern "C" int tarn_print_int(tarn_print_fn_t fn, void *fnd, int v, int s) {
  long val = s != 0 ? static_cast<long>(v) : static_cast<long>(static_cast<unsigned>(v));
  return tarn_print_long(fn, fnd, val, s);
}

extern "C" int tarn_print_dbl(tarn_print_fn_t fn, void *fnd, double d, int width) {
  char buf[velvo::detail::kDtoaBufSize];
  size_t n = velvo::detail::format_double(buf, d, width);
  return fn(buf, static_cast<int>(n), fnd);
}

extern "C" int tarn_print_str(tarn_print_fn_t fn, void *fnd, const char *s, int len) {
  int n = print_char(fn, fnd, '"');
  for (int i = 0; i < len; i++) {
    char letter = velvo::detail::escape_letter(s[i]);
    if (letter != 0) {
      n += print_char(fn, fnd, '\\');
      n += print_char(fn, fnd, letter);
    } else {
      n += fn(s + i, 1, fnd);
    }
  }
  return n + print_char(fn, fnd, '"');
}

extern "C" int tarn_print_b64(tarn_print_fn_t fn, void *fnd, const unsigned char *s, int n) {
  int len = print_char(fn, fnd, '"');
  for (int i = 0; i < n; i += 3) {
    int a = s[i], b = i + 1 < n ? s[i + 1] : 0, c = i + 2 < n ? s[i + 2] : 0;
    char group[4] = {kBase64[a >> 2], kBase64[(a & 3) << 4 | b >> 4],
                     i + 1 < n ? kBase64[(b & 15) << 2 | c >> 6] : '=',
                     i + 2 < n ? kBase64[c & 63] : '='};
    len += fn(group, 4, fnd);
  }
  return len + print_char(fn, fnd, '"');
}

extern "C" int tarn_vprintf(tarn_print_fn_t fn, void *fnd, const char *fmt, va_list *ap) {
  int n = 0;
  while (*fmt != '\0') {
    if (*fmt != '%') {
      n += fn(fmt++, 1, fnd);
      continue;
    }
    const char *v = fmt + 1;  // the verb
    bool is_long = *v == 'l';
    if (is_long) v++;
    if (*v == '\0') break;  // a lone '%' (or "%l") at the end prints nothing
    const char *next = v + 1;
    if (*v == 'Q') {
      const char *s = va_arg(*ap, const char *);
      n += tarn_print_str(fn, fnd, s != nullptr ? s : "", s != nullptr ? static_cast<int>(std::strlen(s)) : 0);
    } else if (starts_with(v, ".*Q")) {
      int len = va_arg(*ap, int);
      const char *s = va_arg(*ap, const char *);
      n += tarn_print_str(fn, fnd, s != nullptr ? s : "", s != nullptr ? len : 0);
      next = v + 3;
    } else if (*v == 'd' || *v == 'u') {
      n += is_long ? tarn_print_long(fn, fnd, va_arg(*ap, long), *v == 'd')
                   : tarn_print_int(fn, fnd, va_arg(*ap, int), *v == 'd');
    } else if (*v == 'B') {
      n += va_arg(*ap, int) != 0 ? tarn_print_buf(fn, fnd, "true", 4) : tarn_print_buf(fn, fnd, "false", 5);
    } else if (*v == 's') {
      const char *s = va_arg(*ap, const char *);
      if (s != nullptr) n += tarn_print_buf(fn, fnd, s, static_cast<int>(std::strlen(s)));
    } else if (starts_with(v, ".*s")) {
      int len = va_arg(*ap, int);
      const char *s = va_arg(*ap, const char *);
      if (s != nullptr) n += tarn_print_buf(fn, fnd, s, len);
      next = v + 3;
    } else if (*v == 'g') {
      n += tarn_print_dbl(fn, fnd, va_arg(*ap, double), 6);
    } else if (starts_with(v, ".*g")) {
      int width = va_arg(*ap, int);
      n += tarn_print_dbl(fn, fnd, va_arg(*ap, double), width);
      next = v + 3;
    } else if (*v == 'V' || *v == 'H') {
      int len = va_arg(*ap, int);
      const unsigned char *p = va_arg(*ap, const unsigned char *);
      n += *v == 'V' ? tarn_print_b64(fn, fnd, p, len) : print_hex(fn, fnd, p, len);
    } else if (*v == 'M') {
      tarn_vprint_fn_t f = va_arg(*ap, tarn_vprint_fn_t);
      n += f(fn, fnd, ap);
    }
    fmt = next;
  }
  return n;
}

extern "C" int tarn_printf(tarn_print_fn_t fn, void *fnd, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = tarn_vprintf(fn, fnd, fmt, &ap);
  va_end(ap);
  return n;
}

extern "C" int tarn_snprintf(char *buf, size_t len, const char *fmt, ...) {
  tarn_fixedbuf fb{buf, len > 0x7fffffff ? 0x7fffffff : static_cast<int>(len), 0};
  if (fb.size > 0) buf[0] = '\0';  // terminated even when nothing is printed
  va_list ap;
  va_start(ap, fmt);
  int n = tarn_vprintf(tarn_print_fixed_buf, &fb, fmt, &ap);
  va_end(ap);
  return n;
}

extern "C" char *tarn_aprintf(const char *fmt, ...) {
  char *s = nullptr;
  va_list ap;
  va_start(ap, fmt);
  tarn_vprintf(tarn_print_dynamic_buf, &s, fmt, &ap);
  va_end(ap);
  return s;
}
