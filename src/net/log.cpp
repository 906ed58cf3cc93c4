// Process-wide logging: a level test against a per-file level setting, a
// fixed-width line prefix, and character-at-a-time output through a
// replaceable function. Hex dumps share the output path.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/hex.h"
#include "core_internal.h"
#include "cx.h"

namespace {

constexpr size_t kPrefixWidth = 40;

void default_logger(unsigned char c) { putchar(c); }

// Not locked: log statements from several threads may interleave.
const char *s_spec = "2";
cx_log_fn_t s_log_func = default_logger;

void logc(unsigned char c) { s_log_func(c); }

void logs(const char *buf, size_t len) {
  for (size_t i = 0; i < len; i++) logc((unsigned char) buf[i]);
}

char nibble(unsigned v) { return velvo::detail::kHexDigits[v & 15]; }

// atoi over a view; no digits give 0.
int view_atoi(cx_str s) {
  size_t pos = 0;
  long v = 0;
  cx_core::scan_int(s, &pos, &v);
  return (int) v;
}

const char *base_name(const char *path) {
  const char *p = strrchr(path, '/');
  if (p == nullptr) p = strrchr(path, '\\');
  return p == nullptr ? path : p + 1;
}

// Level allowed for a source file; later items override earlier ones.
int max_level(const char *base) {
  int max = CX_LL_INFO;
  cx_str s = cx_str_s(s_spec), k, v;
  while (cx_commalist(&s, &k, &v)) {
    if (v.len == 0) {
      max = view_atoi(k);
    } else if (strncmp(base, k.ptr, k.len) == 0) {
      max = view_atoi(v);
    }
  }
  return max;
}

// The level of every source file when the log setting has no per-file
// items, else -1. Disabled statements run once per connection and poll
// cycle, so the answer is kept per thread for the text last seen; the text
// is compared each time, because the caller owns it and may change it.
int plain_level() {
  thread_local char seen[16];
  thread_local int cached = -2;  // -2: nothing kept yet
  const char *spec = s_spec;
  size_t n = strnlen(spec, sizeof(seen));
  if (n == sizeof(seen)) return -1;  // a long setting is scanned every time
  if (cached != -2 && memcmp(seen, spec, n + 1) == 0) return cached;
  bool per_file = false;
  cx_str s = cx_str_s(spec), k, v;
  while (cx_commalist(&s, &k, &v)) per_file = per_file || v.len > 0;
  memcpy(seen, spec, n + 1);
  cached = per_file ? -1 : max_level("");
  return cached;
}

}  // namespace

bool cx_core::log_enabled(int level, const char *file) {
  int plain = plain_level();
  if (plain >= 0) return level <= plain;
  return level <= max_level(base_name(file == nullptr ? "" : file));
}

extern "C" {

bool cx_log_prefix(int level, const char *file, int line, const char *fname) {
  if (!cx_core::log_enabled(level, file)) return false;
  const char *base = base_name(file == nullptr ? "" : file);
  char buf[kPrefixWidth + 1];
  size_t n = cx_snprintf(buf, sizeof(buf), "%llx %d %s:%d:%s", (int64_t) cx_millis(), level,
                         base, line, fname);
  if (n > kPrefixWidth - 1) n = kPrefixWidth - 1;
  while (n < kPrefixWidth) buf[n++] = ' ';
  logs(buf, kPrefixWidth);
  return true;
}

void cx_log(const char *fmt, ...) {
  char mem[256], *buf = mem;
  va_list ap;
  va_start(ap, fmt);
  size_t len = cx_vasprintf(&buf, sizeof(mem), fmt, ap);
  va_end(ap);
  if (buf != nullptr) logs(buf, len);
  logc('\n');
  if (buf != mem) free(buf);
}

void cx_log_set(const char *spec) {
  CX_DEBUG(("Setting log level to %s", spec));
  s_spec = spec;
}

void cx_log_set_fn(cx_log_fn_t fn) {
  // A null function would crash the next statement; fall back to stdout.
  s_log_func = fn != nullptr ? fn : default_logger;
}

void cx_hexdump(const void *buf, size_t len) {
  const unsigned char *p = static_cast<const unsigned char *>(buf);
  char ascii[16];
  size_t i = 0;
  for (; i < len; i++) {
    if (i % 16 == 0) {
      if (i > 0) logs("  ", 2), logs(ascii, 16), logc('\n');
      logc(nibble((unsigned) (i >> 12)));
      logc(nibble((unsigned) (i >> 8)));
      logc(nibble((unsigned) (i >> 4)));
      logs("0   ", 4);
    }
    logc(nibble(p[i] >> 4));
    logc(nibble(p[i]));
    logc(' ');
    ascii[i % 16] = p[i] >= 32 && p[i] <= 126 ? (char) p[i] : '.';
  }
  // Fill the last line: an empty input gives 16 empty groups.
  size_t used = len == 0 ? 0 : (len - 1) % 16 + 1;
  for (; used < 16; used++) logs("   ", 3), ascii[used] = ' ';
  logs("  ", 2);
  logs(ascii, 16);
  logc('\n');
}

}  // extern "C"
