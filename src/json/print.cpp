// The JSON printer: sinks, value printers and the formatter with JSON verbs.
#include <malloc.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>

#include "common/dtoa.h"
#include "common/escape.h"
#include "common/hex.h"
#include "tarn.h"

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Collects small pieces of output and hands them to the callback in runs,
// so that a text of many escapes or groups costs few calls. The count is
// what the callback accepted, as for direct calls.
class Batch {
 public:
  Batch(tarn_print_fn_t fn, void *fnd) : fn_(fn), fnd_(fnd) {}
  void put(const char *p, size_t k) {
    if (len_ + k > sizeof(buf_)) flush();
    if (k >= sizeof(buf_)) {
      n_ += fn_(p, (int) k, fnd_);
      return;
    }
    std::memcpy(buf_ + len_, p, k);
    len_ += k;
  }
  void put(char c) { put(&c, 1); }
  int done() {
    flush();
    return n_;
  }

 private:
  void flush() {
    if (len_ > 0) n_ += fn_(buf_, (int) len_, fnd_);
    len_ = 0;
  }
  tarn_print_fn_t fn_;
  void *fnd_;
  char buf_[512];
  size_t len_ = 0;
  int n_ = 0;
};

int print_hex(tarn_print_fn_t fn, void *fnd, const unsigned char *p, int n) {
  Batch out(fn, fnd);
  velvo::detail::quoted_hex(p, n > 0 ? (size_t) n : 0, [&](char c) {
    out.put(c);
    return (size_t) 1;
  });
  return out.done();
}

// The heap string of tarn_print_dynamic_buf keeps its length in the last
// bytes of its block, with a check tied to the block's address and text:
// appending then needs no strlen, so printing a long document costs time
// in proportion to its length. A string the sink did not make, or one
// changed since, fails the check and is measured once.
struct Tail {
  size_t len;
  uint64_t check;
};

uint64_t tail_check(const char *p, size_t len) {
  uint64_t head = 0;
  std::memcpy(&head, p, len < sizeof(head) ? len : sizeof(head));
  uint64_t h = ((uint64_t) (uintptr_t) p ^ 0x9e3779b97f4a7c15ULL) * 0xff51afd7ed558ccdULL;
  h = (h ^ len) * 0xc4ceb9fe1a85ec53ULL;
  h = (h ^ head) * 0xff51afd7ed558ccdULL;
  h ^= (unsigned char) (len > 0 ? p[len - 1] : 0);
  return h ^ (h >> 33);
}

// Length of the heap string p (not null) in a block of `size` bytes.
size_t kept_length(const char *p, size_t size) {
  if (size >= sizeof(Tail) + 1) {
    Tail t;
    std::memcpy(&t, p + size - sizeof(Tail), sizeof(t));
    if (t.len < size - sizeof(Tail) && p[t.len] == '\0' && t.check == tail_check(p, t.len)) {
      return t.len;
    }
  }
  return std::strlen(p);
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
  size_t size = *s != nullptr ? malloc_usable_size(*s) : 0;
  size_t cur = *s != nullptr ? kept_length(*s, size) : 0;
  size_t n = static_cast<size_t>(len);
  size_t need = cur + n + 1 + sizeof(Tail);
  char *p = *s;
  if (need > size) {
    // Doubling keeps the copies of a growing string linear in its length.
    size_t want = size * 2 > need ? size * 2 : need < 256 ? 256 : need;
    p = static_cast<char *>(std::realloc(*s, want));
    if (p == nullptr) return 0;
    size = malloc_usable_size(p);
  }
  std::memcpy(p + cur, ptr, n);
  p[cur + n] = '\0';
  Tail t = {cur + n, tail_check(p, cur + n)};
  std::memcpy(p + size - sizeof(Tail), &t, sizeof(t));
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
  Batch out(fn, fnd);
  out.put('"');
  int start = 0;  // the run of bytes that go out as they are
  for (int i = 0; i < len; i++) {
    if (!velvo::detail::needs_escape(s[i])) continue;
    out.put(s + start, (size_t) (i - start));
    char esc[velvo::detail::kMaxEscape];
    out.put(esc, velvo::detail::escape(s[i], esc));
    start = i + 1;
  }
  if (len > start) out.put(s + start, (size_t) (len - start));
  out.put('"');
  return out.done();
}

extern "C" int tarn_print_b64(tarn_print_fn_t fn, void *fnd, const unsigned char *s, int n) {
  Batch out(fn, fnd);
  out.put('"');
  for (int i = 0; i < n; i += 3) {
    int a = s[i], b = i + 1 < n ? s[i + 1] : 0, c = i + 2 < n ? s[i + 2] : 0;
    char group[4] = {kBase64[a >> 2], kBase64[(a & 3) << 4 | b >> 4],
                     i + 1 < n ? kBase64[(b & 15) << 2 | c >> 6] : '=',
                     i + 2 < n ? kBase64[c & 63] : '='};
    out.put(group, 4);
  }
  out.put('"');
  return out.done();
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
