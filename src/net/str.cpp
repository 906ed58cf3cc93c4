// String views and the small text helpers built on them. Nothing here
// allocates except cx_strdup.
#include <stdlib.h>
#include <string.h>

#include "common/hex.h"
#include "cx.h"

namespace {

bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Callers pass only hex digits; anything else counts as 0.
int cx_unhex_nimble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

const cx_str empty_view = {nullptr, 0};

// Scans one "key[=value]" item at the start of s, up to sep or the end.
// Returns the bytes consumed, separator included.
size_t cx_nce(cx_str s, char sep, cx_str *k, cx_str *v) {
  size_t n = 0;
  while (n < s.len && s.ptr[n] != sep) n++;
  size_t klen = 0;
  while (klen < n && s.ptr[klen] != '=') klen++;
  if (k != nullptr) *k = cx_str_n(s.ptr, klen);
  if (v != nullptr) {
    *v = klen < n ? cx_str_n(s.ptr + klen + 1, n - klen - 1) : cx_str_n(s.ptr, 0);
  }
  return n < s.len ? n + 1 : n;
}

}  // namespace

cx_str cx_str_s(const char *s) {
  return s == nullptr ? empty_view : cx_str_n(s, strlen(s));
}

cx_str cx_str_n(const char *s, size_t n) {
  cx_str str = {s, n};
  return str;
}

int cx_lower(const char *s) {
  int c = *s;
  if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  return c;
}

int cx_ncasecmp(const char *s1, const char *s2, size_t len) {
  int diff = 0;
  for (size_t i = 0; i < len; i++) {
    diff = cx_lower(&s1[i]) - cx_lower(&s2[i]);
    if (diff != 0 || s1[i] == '\0') break;
  }
  return diff;
}

int cx_casecmp(const char *s1, const char *s2) {
  return cx_ncasecmp(s1, s2, (size_t) ~0);
}

namespace {

// Shared by both view-against-string comparisons: the common prefix decides,
// then the length.
template <typename Cmp>
int view_cmp(const cx_str *s1, const char *s2, Cmp cmp) {
  size_t n2 = strlen(s2), n = s1->len < n2 ? s1->len : n2;
  int r = n == 0 ? 0 : cmp(s1->ptr, s2, n);
  return r != 0 ? r : (int) s1->len - (int) n2;
}

}  // namespace

int cx_vcmp(const cx_str *s1, const char *s2) {
  return view_cmp(s1, s2, strncmp);
}

int cx_vcasecmp(const cx_str *s1, const char *s2) {
  return view_cmp(s1, s2, cx_ncasecmp);
}

int cx_strcmp(const cx_str str1, const cx_str str2) {
  size_t i = 0;
  for (; i < str1.len && i < str2.len; i++) {
    signed char c1 = (signed char) str1.ptr[i], c2 = (signed char) str2.ptr[i];
    if (c1 < c2) return -1;
    if (c1 > c2) return 1;
  }
  if (i < str1.len) return 1;
  if (i < str2.len) return -1;
  return 0;
}

cx_str cx_strdup(const cx_str s) {
  if (s.ptr == nullptr || s.len == 0) return empty_view;
  char *copy = (char *) calloc(1, s.len + 1);
  if (copy == nullptr) return empty_view;
  memcpy(copy, s.ptr, s.len);
  return cx_str_n(copy, s.len);
}

const char *cx_strstr(const cx_str haystack, const cx_str needle) {
  if (needle.len > haystack.len) return nullptr;
  if (needle.len == 0) return haystack.ptr;
  for (size_t i = 0; i + needle.len <= haystack.len; i++) {
    if (memcmp(haystack.ptr + i, needle.ptr, needle.len) == 0) return haystack.ptr + i;
  }
  return nullptr;
}

cx_str cx_strstrip(cx_str s) {
  while (s.len > 0 && is_space(s.ptr[0])) s.ptr++, s.len--;
  while (s.len > 0 && is_space(s.ptr[s.len - 1])) s.len--;
  return s;
}

// Back-tracking glob match. Only the last wildcard is a back-track point;
// each '?' and each run of '*'/'#' fills one capture in pattern order.
bool cx_match(cx_str str, cx_str pattern, cx_str *caps) {
  const char *s = str.ptr != nullptr ? str.ptr : "", *p = pattern.ptr;
  size_t i = 0, j = 0, ni = 0, nj = 0;
  size_t ci = 0, nci = 0;  // current capture; capture of the back-track wildcard
  bool open = false;       // caps[ci] is a wildcard capture still growing
  auto next_cap = [&]() {
    ci++;
    caps[ci] = empty_view;
  };
  auto close_cap = [&](size_t end) {
    caps[ci].len = (size_t) (s + end - caps[ci].ptr);
    open = false;
    next_cap();
  };
  if (caps != nullptr) caps[0] = empty_view;
  while (i < pattern.len || j < str.len) {
    // A wildcard is always a wildcard: matching it as a literal against the
    // same character in the string would let a back-track return to the
    // same point for ever.
    if (i < pattern.len && (p[i] == '*' || p[i] == '#')) {
      if (caps != nullptr && !open) caps[ci] = cx_str_n(s + j, 0), open = true;
      nci = ci;
      ni = i++, nj = j + 1;
    } else if (i < pattern.len && j < str.len && (p[i] == '?' || s[j] == p[i])) {
      if (caps != nullptr) {
        if (open) close_cap(j);
        if (p[i] == '?') {
          caps[ci] = cx_str_n(s + j, 1);
          next_cap();
        }
      }
      i++, j++;
    } else if (nj > 0 && nj <= str.len && (p[ni] == '#' || j >= str.len || s[j] != '/')) {
      i = ni, j = nj;
      if (caps != nullptr) {
        // The wildcard takes one more character: reopen its capture.
        ci = nci, open = true;
        caps[ci].len = 0;
        caps[ci + 1] = empty_view;
      }
    } else {
      return false;
    }
  }
  if (caps != nullptr && open) caps[ci].len = (size_t) (s + str.len - caps[ci].ptr);
  return true;
}

bool cx_globmatch(const char *pattern, size_t plen, const char *s, size_t n) {
  return cx_match(cx_str_n(s, n), cx_str_n(pattern, plen), nullptr);
}

bool cx_split(cx_str *s, cx_str *k, cx_str *v, char sep) {
  if (s->ptr == nullptr || s->len == 0) return false;
  size_t used = cx_nce(*s, sep, k, v);
  s->ptr += used;
  s->len -= used;
  return true;
}

bool cx_commalist(cx_str *s, cx_str *k, cx_str *v) {
  return cx_split(s, k, v, ',');
}

char *cx_hex(const void *buf, size_t len, char *dst) {
  using velvo::detail::kHexDigits;
  const unsigned char *p = (const unsigned char *) buf;
  for (size_t i = 0; i < len; i++) {
    dst[2 * i] = kHexDigits[p[i] >> 4];
    dst[2 * i + 1] = kHexDigits[p[i] & 15];
  }
  dst[2 * len] = '\0';
  return dst;
}

unsigned long cx_unhexn(const char *s, size_t len) {
  unsigned long v = 0;
  for (size_t i = 0; i < len; i++) v = (v << 4) | (unsigned long) cx_unhex_nimble(s[i]);
  return v;
}

// An odd last character has no partner and is left alone rather than
// pairing it with the byte past the end.
void cx_unhex(const char *buf, size_t len, unsigned char *to) {
  for (size_t i = 0; i + 1 < len; i += 2) to[i / 2] = (unsigned char) cx_unhexn(buf + i, 2);
}

namespace {

size_t skip_blanks(cx_str s) {
  size_t i = 0;
  while (i < s.len && (s.ptr[i] == ' ' || s.ptr[i] == '\t')) i++;
  return i;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

uint64_t cx_tou64(cx_str str) {
  uint64_t v = 0;
  for (size_t i = skip_blanks(str); i < str.len && is_digit(str.ptr[i]); i++) {
    v = v * 10 + (uint64_t) (str.ptr[i] - '0');
  }
  return v;
}

int64_t cx_to64(cx_str str) {
  // Above this, one more digit could overflow: give up with 0.
  const int64_t max = INT64_MAX / 10 - 10;
  int64_t v = 0, sign = 1;
  size_t i = skip_blanks(str);
  if (i < str.len && str.ptr[i] == '-') sign = -1, i++;
  for (; i < str.len && is_digit(str.ptr[i]); i++) {
    if (v > max) return 0;
    v = v * 10 + (str.ptr[i] - '0');
  }
  return v * sign;
}

namespace {
bool is_sep(char c) { return c == '/' || c == '\\'; }
}  // namespace

// Collapses runs of separators and drops every ".." step that follows a
// separator. A trailing ".." stays: callers that map paths onto a root must
// refuse what still holds a ".." segment (the static file server does).
char *cx_remove_double_dots(char *s) {
  char *out = s;
  const char *in = s;
  while (*in != '\0') {
    char c = *in++;
    *out++ = c;
    if (!is_sep(c)) continue;
    for (;;) {
      if (is_sep(in[0])) {
        in++;
      } else if (in[0] == '.' && in[1] == '.' && is_sep(in[2])) {
        in += 2;
      } else {
        break;
      }
    }
  }
  *out = '\0';
  return s;
}
