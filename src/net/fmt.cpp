// The printf-like engine of the networking library and its front ends.
// The engine hands each character to a sink; front ends pick the sink
// (bounded buffer, heap string, I/O buffer, connection send buffer).
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "common/escape.h"
#include "common/hex.h"
#include "cx.h"
#include "ready.h"

namespace {

using velvo::detail::kHexDigits;
constexpr size_t kUnset = (size_t) -1;  // no precision given

size_t emit(cx_pc_t out, void *ptr, char c) {
  out(c, ptr);
  return 1;
}

size_t repeat(cx_pc_t out, void *ptr, char c, size_t count) {
  for (size_t i = 0; i < count; i++) out(c, ptr);
  return count;
}

// Bytes of buf up to len or a NUL.
size_t scpy(cx_pc_t out, void *ptr, const char *buf, size_t len) {
  size_t i = 0;
  for (; i < len && buf[i] != '\0'; i++) out(buf[i], ptr);
  return i;
}

// Quoted copy; quotes, backslashes and control characters become escapes.
size_t qcpy(cx_pc_t out, void *ptr, const char *buf, size_t len) {
  size_t n = emit(out, ptr, '"');
  for (size_t i = 0; i < len && buf[i] != '\0'; i++) {
    if (!velvo::detail::needs_escape(buf[i])) {
      n += emit(out, ptr, buf[i]);
      continue;
    }
    char esc[velvo::detail::kMaxEscape];
    n += scpy(out, ptr, esc, velvo::detail::escape(buf[i], esc));
  }
  return n + emit(out, ptr, '"');
}

// Quoted Base64 of exactly len bytes, one 4-character group at a time.
size_t bcpy(cx_pc_t out, void *ptr, const unsigned char *buf, size_t len) {
  char group[5];
  int k = 0;
  size_t n = emit(out, ptr, '"');
  for (size_t i = 0; i < len; i++) {
    k = cx_base64_update(buf[i], group, k);
    if (k == 4) n += scpy(out, ptr, group, 4), k = 0;
  }
  if (k > 0) n += scpy(out, ptr, group, (size_t) cx_base64_final(group, k));
  return n + emit(out, ptr, '"');
}

size_t hcpy(cx_pc_t out, void *ptr, const unsigned char *buf, size_t len) {
  return velvo::detail::quoted_hex(buf, len, [&](char c) { return emit(out, ptr, c); });
}

// Directive state, reset at every '%'.
struct Spec {
  bool alt = false, left = false;
  char pad = ' ';
  size_t width = 0, prec = kUnset;
  int lng = 0;  // 0, 1 (l) or 2 (ll)
};

// Numeric verbs: convert, then pad around the optional "0x" prefix.
size_t number(cx_pc_t out, void *ptr, char verb, const Spec &sp, va_list *ap) {
  char tmp[40];
  size_t k;
  bool is_hex = verb == 'x' || verb == 'X' || verb == 'p';
  if (verb == 'g' || verb == 'f') {
    double v = va_arg(*ap, double);
    // A negative precision from '*' arrives huge: treat it as unset.
    int digits = sp.prec == kUnset || sp.prec > INT_MAX ? 6 : (int) sp.prec;
    k = cx_dtoa(tmp, sizeof(tmp), v, digits);
  } else {
    int64_t v;
    if (verb == 'p') {
      v = (int64_t) (uintptr_t) va_arg(*ap, void *);
    } else if (sp.lng == 2) {
      v = va_arg(*ap, int64_t);
    } else if (sp.lng == 1) {
      long x = va_arg(*ap, long);
      v = verb == 'd' ? (int64_t) x : (int64_t) (unsigned long) x;
    } else {
      int x = va_arg(*ap, int);
      v = verb == 'd' ? (int64_t) x : (int64_t) (unsigned) x;
    }
    k = cx_lld(tmp, v, verb == 'd', is_hex);
  }
  size_t plen = sp.alt ? 2 : 0;
  size_t width = sp.width > plen ? sp.width - plen : 0;
  size_t fill = width > k ? width - k : 0, n = 0;
  const char *text = tmp;
  if (sp.pad == ' ' && !sp.left) n += repeat(out, ptr, ' ', fill);
  if (plen > 0) n += scpy(out, ptr, "0x", 2);
  if (sp.pad == '0') {
    // Zeros go between the sign and the digits.
    if (text[0] == '-') n += emit(out, ptr, '-'), text++, k--;
    n += repeat(out, ptr, '0', fill);
  }
  n += scpy(out, ptr, text, k);
  if (sp.pad == ' ' && sp.left) n += repeat(out, ptr, ' ', fill);
  return n;
}

// %s and %Q: pad characters go outside the quotes and count one each.
size_t string(cx_pc_t out, void *ptr, char verb, const Spec &sp, const char *s) {
  size_t len = s == nullptr ? 0 : strnlen(s, sp.prec);
  size_t fill = sp.width > len ? sp.width - len : 0, n = 0;
  if (!sp.left) n += repeat(out, ptr, sp.pad, fill);
  if (verb == 'Q') {
    n += qcpy(out, ptr, s == nullptr ? "" : s, len);
  } else if (s != nullptr) {
    n += scpy(out, ptr, s, len);
  }
  if (sp.left) n += repeat(out, ptr, sp.pad, fill);
  return n;
}

size_t read_digits(const char *fmt, size_t &i) {
  size_t v = 0;
  while (fmt[i] >= '0' && fmt[i] <= '9') v = v * 10 + (size_t) (fmt[i++] - '0');
  return v;
}

// Length and bytes of %H and %V; a negative length prints no bytes.
size_t byte_count(va_list *ap, const unsigned char **p) {
  int len = va_arg(*ap, int);
  *p = va_arg(*ap, const unsigned char *);
  return len > 0 && *p != nullptr ? (size_t) len : 0;
}

// Stores while there is room for the character and a NUL.
void putchar_iobuf_static(char ch, void *param) {
  cx_iobuf *io = static_cast<cx_iobuf *>(param);
  if (io->len + 2 <= io->size) {
    io->buf[io->len++] = (unsigned char) ch;
    io->buf[io->len] = '\0';
  }
}

}  // namespace

extern "C" {

size_t cx_lld(char *buf, int64_t val, bool is_signed, bool is_hex) {
  uint64_t v = (uint64_t) val, base = is_hex ? 16 : 10;
  size_t s = 0, n = 0;
  if (is_signed && val < 0) buf[s++] = '-', v = 0 - v;
  char rev[24];
  do {
    rev[n++] = kHexDigits[v % base];
    v /= base;
  } while (v != 0);
  for (size_t i = 0; i < n; i++) buf[s + i] = rev[n - 1 - i];
  return s + n;
}

size_t cx_vrprintf(cx_pc_t out, void *param, const char *fmt, va_list *ap) {
  size_t i = 0, n = 0;
  while (fmt[i] != '\0') {
    if (fmt[i] != '%') {
      n += emit(out, param, fmt[i++]);
      continue;
    }
    Spec sp;
    i++;
    if (fmt[i] == '#') sp.alt = true, i++;
    if (fmt[i] == '-') sp.left = true, i++;
    if (fmt[i] == '0') sp.pad = '0', i++;
    sp.width = read_digits(fmt, i);
    if (fmt[i] == '.') {
      i++;
      if (fmt[i] == '*') {
        sp.prec = (size_t) (int64_t) va_arg(*ap, int);
        i++;
      } else {
        sp.prec = read_digits(fmt, i);
      }
    }
    while (fmt[i] == 'h') i++;  // short arguments arrive as int
    if (fmt[i] == 'l') {
      sp.lng = 1, i++;
      if (fmt[i] == 'l') sp.lng = 2, i++;
    }
    char verb = fmt[i];
    if (verb == 'p') sp.alt = true, sp.lng = 1;
    if (verb == '\0') {
      // A directive cut off by the end of the format prints its '%' alone.
      n += emit(out, param, '%');
      break;
    }
    i++;
    switch (verb) {
      case 'd': case 'u': case 'x': case 'X': case 'p': case 'g': case 'f':
        n += number(out, param, verb, sp, ap);
        break;
      case 'c':
        n += emit(out, param, (char) va_arg(*ap, int));
        break;
      case 's': case 'Q':
        n += string(out, param, verb, sp, va_arg(*ap, const char *));
        break;
      case 'H': case 'V': {
        const unsigned char *p;
        size_t len = byte_count(ap, &p);
        n += verb == 'H' ? hcpy(out, param, p, len) : bcpy(out, param, p, len);
        break;
      }
      case 'M': {
        cx_pm_t f = va_arg(*ap, cx_pm_t);
        n += f(out, param, ap);
        break;
      }
      case '%':
        n += emit(out, param, '%');
        break;
      default:
        n += emit(out, param, '%');
        n += emit(out, param, verb);
        break;
    }
  }
  return n;
}

size_t cx_rprintf(cx_pc_t out, void *ptr, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t n = cx_vrprintf(out, ptr, fmt, &ap);
  va_end(ap);
  return n;
}

size_t cx_vsnprintf(char *buf, size_t len, const char *fmt, va_list *ap) {
  cx_iobuf io = {(unsigned char *) buf, len, 0};
  size_t n = cx_vrprintf(putchar_iobuf_static, &io, fmt, ap);
  // Also terminates the empty text of a 1-byte buffer.
  if (len > 0) buf[n < len ? n : len - 1] = '\0';
  return n;
}

size_t cx_snprintf(char *buf, size_t len, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t n = cx_vsnprintf(buf, len, fmt, &ap);
  va_end(ap);
  return n;
}

size_t cx_vasprintf(char **buf, size_t size, const char *fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  size_t len = cx_vsnprintf(*buf, size, fmt, &copy);
  va_end(copy);
  if (len < size) return len;
  // Too small: the caller's buffer is left alone, the text goes to the heap.
  *buf = static_cast<char *>(calloc(1, len + 1));
  if (*buf == nullptr) return 0;
  va_copy(copy, ap);
  len = cx_vsnprintf(*buf, len + 1, fmt, &copy);
  va_end(copy);
  return len;
}

size_t cx_asprintf(char **buf, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t n = cx_vasprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

char *cx_vmprintf(const char *fmt, va_list ap) {
  char *s = nullptr;
  cx_vasprintf(&s, 0, fmt, ap);
  return s;
}

char *cx_mprintf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *s = cx_vmprintf(fmt, ap);
  va_end(ap);
  return s;
}

void cx_putchar_iobuf(char ch, void *param) {
  cx_iobuf *io = static_cast<cx_iobuf *>(param);
  if (io->len + 2 > io->size) cx_iobuf_resize(io, io->size + 64);
  putchar_iobuf_static(ch, param);
}

void cx_putchar_realloc(char ch, void *param) {
  char **s = static_cast<char **>(param);
  size_t len = *s == nullptr ? 0 : strlen(*s);
  char *p = static_cast<char *>(calloc(1, len + 2));
  if (p == nullptr) return;
  if (len > 0) memcpy(p, *s, len);
  p[len] = ch;
  free(*s);
  *s = p;
}

size_t cx_vprintf(cx_connection *c, const char *fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  size_t before = c->send.len;
  cx_core::wake_if_walking(c);
  cx_vrprintf(cx_putchar_iobuf, &c->send, fmt, &copy);
  va_end(copy);
  return c->send.len - before;
}

size_t cx_printf(cx_connection *c, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t n = cx_vprintf(c, fmt, ap);
  va_end(ap);
  return n;
}

}  // extern "C"
