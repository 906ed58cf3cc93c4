// HTTP/1.x heads as views into the received bytes, and the small helpers
// handlers use on them: header, cookie, query and form lookups, percent
// coding, credentials and multipart bodies. Nothing here allocates except
// cx_http_bauth, which may grow the send buffer.
#include <stdint.h>
#include <string.h>

#include "common/hex.h"
#include "cx.h"
#include "http_internal.h"

using velvo::detail::is_hex_digit;

namespace {

constexpr size_t kUnknown = (size_t) -1;

// Bytes allowed in a head: CR, LF and everything from space up.
bool isok(uint8_t c) { return c == '\n' || c == '\r' || c >= ' '; }

bool in_set(const char *set, char c) { return c != '\0' && strchr(set, c) != nullptr; }

// v = the token at s, up to LF or a byte of d; then the bytes of d after it
// are passed over. Returns the new position.
const char *skip(const char *s, const char *e, const char *d, cx_str *v) {
  v->ptr = s;
  while (s < e && *s != '\n' && !in_set(d, *s)) s++;
  v->len = (size_t) (s - v->ptr);
  while (s < e && in_set(d, *s)) s++;
  return s;
}

// Header lines into the slots. A line without ':', space or CR leaves its
// slot empty, which ends every later lookup.
void cx_http_parse_headers(const char *s, const char *end, cx_http_header *h, size_t max) {
  for (size_t i = 0; i < max; i++) {
    cx_str line, name, value;
    const char *next = skip(s, end, "\n", &line);
    const char *lend = line.ptr + line.len;
    const char *p = skip(line.ptr, lend, ": \r", &name);
    skip(p, lend, "\r", &value);
    s = next;
    if (name.len == line.len) continue;
    while (value.len > 0 && value.ptr[value.len - 1] == ' ') value.len--;
    if (name.len == 0) break;
    h[i].name = name;
    h[i].value = value;
  }
}

cx_str stripquotes(cx_str s) {
  if (s.len > 1 && s.ptr[0] == '"' && s.ptr[s.len - 1] == '"') return cx_str_n(s.ptr + 1, s.len - 2);
  return s;
}

bool cx_is_url_safe(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '_' || c == '-' || c == '~';
}

// Start of the next line in a multipart body: CR at b or LF at b + 1.
size_t line_end(const char *s, size_t b, size_t max) {
  while (b + 2 < max && s[b] != '\r' && s[b + 1] != '\n') b++;
  return b;
}

}  // namespace

extern "C" int cx_http_get_request_len(const unsigned char *buf, size_t buf_len) {
  for (size_t i = 0; i < buf_len; i++) {
    if (!isok(buf[i])) return -1;
    if ((i > 0 && buf[i] == '\n' && buf[i - 1] == '\n') ||
        (i > 3 && buf[i] == '\n' && buf[i - 1] == '\r' && buf[i - 2] == '\n')) {
      return (int) (i + 1);
    }
  }
  return 0;
}

namespace {

// A Content-Length value: decimal digits only (blanks around them allowed),
// or -1, the unknown length. Anything else, and a number too large for a
// 64-bit size, is malformed (-2): read leniently, "+5", "1e3" or an
// overflow would frame the body otherwise than a proxy in front does.
int64_t content_length(cx_str v) {
  size_t i = 0, e = v.len;
  while (i < e && (v.ptr[i] == ' ' || v.ptr[i] == '\t')) i++;
  while (e > i && (v.ptr[e - 1] == ' ' || v.ptr[e - 1] == '\t')) e--;
  if (e - i == 2 && v.ptr[i] == '-' && v.ptr[i + 1] == '1') return -1;
  if (i == e || e - i > 18) return -2;  // 18 digits cannot overflow
  int64_t n = 0;
  for (; i < e; i++) {
    if (v.ptr[i] < '0' || v.ptr[i] > '9') return -2;
    n = n * 10 + (v.ptr[i] - '0');
  }
  return n;
}

// Checks the headers that frame the body, in every slot, also those that
// lookups cannot reach: all Content-Length headers must agree, and a
// Transfer-Encoding must be one, exactly "chunked". *length is the
// Content-Length (-3 when there is none). Returns the offending header, or
// null when the framing is sound.
const cx_http_header *bad_framing(const cx_http_message *hm, int64_t *length) {
  *length = -3;
  bool te = false, gap = false;
  for (const cx_http_header &h : hm->headers) {
    if (h.name.len == 0) {
      gap = true;
      continue;
    }
    bool is_cl = cx_vcasecmp(&h.name, "Content-Length") == 0;
    bool is_te = cx_vcasecmp(&h.name, "Transfer-Encoding") == 0;
    if (!is_cl && !is_te) continue;
    if (gap) return &h;  // hidden from lookups: the body would be framed without it
    if (is_te) {
      if (te || cx_vcasecmp(&h.value, "chunked") != 0) return &h;
      te = true;
      continue;
    }
    int64_t v = content_length(h.value);
    if (v < -1 || (*length != -3 && v != *length)) return &h;
    *length = v;
  }
  return nullptr;
}

}  // namespace

int cx_http_parse_at(const char *s, size_t len, cx_http_message *hm, size_t *bad_at) {
  int n = cx_http_get_request_len(reinterpret_cast<const unsigned char *>(s), len);
  memset(hm, 0, sizeof(*hm));
  *bad_at = 0;
  if (n < 0) {
    while (*bad_at < len && isok((uint8_t) s[*bad_at])) ++*bad_at;
  }
  if (n <= 0) return n;
  const char *end = s + n;
  hm->head = cx_str_n(s, (size_t) n);
  hm->message = cx_str_n(s, kUnknown);
  hm->body = cx_str_n(end, kUnknown);
  hm->chunk = cx_str_n(end, 0);

  // A CR never belongs to the URI: a status line without a reason phrase
  // still gives the bare code.
  const char *p = skip(s, end, " ", &hm->method);
  p = skip(p, end, " \r", &hm->uri);
  p = skip(p, end, "\r\n", &hm->proto);
  if (hm->method.len == 0 || hm->uri.len == 0) return -1;

  if (const char *q = static_cast<const char *>(memchr(hm->uri.ptr, '?', hm->uri.len))) {
    hm->query = cx_str_n(q + 1, (size_t) (hm->uri.ptr + hm->uri.len - (q + 1)));
    hm->uri.len = (size_t) (q - hm->uri.ptr);
  }
  cx_http_parse_headers(p, end, hm->headers, CX_HTTP_MAX_HEADERS);

  int64_t v;
  if (const cx_http_header *bad = bad_framing(hm, &v)) {
    *bad_at = (size_t) (bad->name.ptr - s);
    return -1;
  }
  if (v != -3) {  // -1 is the unknown length
    hm->body.len = (size_t) v;
    hm->message.len = v < 0 ? kUnknown : (size_t) n + (size_t) v;
  }
  bool is_response = hm->method.len >= 5 && cx_ncasecmp(hm->method.ptr, "HTTP/", 5) == 0;
  if (hm->body.len == kUnknown && !is_response && cx_vcasecmp(&hm->method, "PUT") != 0 &&
      cx_vcasecmp(&hm->method, "POST") != 0) {
    hm->body.len = 0;
    hm->message.len = (size_t) n;
  }
  if (hm->body.len == kUnknown && is_response && cx_vcasecmp(&hm->uri, "204") == 0) {
    hm->body.len = 0;
    hm->message.len = (size_t) n;
  }
  return n;
}

long cx_http_head_fault(const cx_http_message *hm) {
  const char *h = hm->head.ptr;
  for (size_t i = 0; i < hm->head.len; i++) {
    if (h[i] == '\r' && (i + 1 == hm->head.len || h[i + 1] != '\n')) return (long) i;
    if (h[i] == '\n' && i + 1 < hm->head.len && h[i + 1] == ' ') return (long) i + 1;
  }
  return -1;
}

extern "C" int cx_http_parse(const char *s, size_t len, cx_http_message *hm) {
  size_t bad_at;
  return cx_http_parse_at(s, len, hm, &bad_at);
}

extern "C" cx_str *cx_http_get_header(cx_http_message *hm, const char *name) {
  size_t n = strlen(name);
  for (size_t i = 0; i < CX_HTTP_MAX_HEADERS && hm->headers[i].name.len > 0; i++) {
    cx_str *k = &hm->headers[i].name;
    if (k->len == n && cx_ncasecmp(k->ptr, name, n) == 0) return &hm->headers[i].value;
  }
  return nullptr;
}

extern "C" cx_str cx_http_get_header_var(cx_str s, cx_str v) {
  if (v.len == 0 || v.ptr == nullptr || s.ptr == nullptr) return cx_str_n(nullptr, 0);
  for (size_t i = 0; i + v.len + 2 < s.len; i++) {
    if (s.ptr[i + v.len] != '=' || memcmp(&s.ptr[i], v.ptr, v.len) != 0) continue;
    const char *b = &s.ptr[i + v.len + 1], *p = b, *x = s.ptr + s.len;
    if (*p == '"') {
      p++;
      while (p < x && *p != '"') p++;
      if (p < x) p++;  // the closing quote belongs to the value
    } else {
      while (p < x && *p != ';' && *p != ' ' && *p != ',') p++;
    }
    return stripquotes(cx_str_n(b, (size_t) (p - b)));
  }
  return cx_str_n(nullptr, 0);
}

extern "C" cx_str cx_http_var(cx_str buf, cx_str name) {
  cx_str k, v;
  while (cx_split(&buf, &k, &v, '&')) {
    if (k.len == name.len && cx_ncasecmp(k.ptr, name.ptr, k.len) == 0) return v;
  }
  return cx_str_n(nullptr, 0);
}

extern "C" int cx_http_get_var(const cx_str *buf, const char *name, char *dst, size_t dst_len) {
  if (dst == nullptr || dst_len == 0) return -2;
  if (buf == nullptr || buf->ptr == nullptr || buf->len == 0 || name == nullptr) {
    dst[0] = '\0';
    return -1;
  }
  cx_str v = cx_http_var(*buf, cx_str_s(name));
  if (v.ptr == nullptr) return -4;
  int len = cx_url_decode(v.ptr, v.len, dst, dst_len, 1);
  return len < 0 ? -3 : len;
}

extern "C" int cx_url_decode(const char *src, size_t src_len, char *dst, size_t dst_len,
                             int is_form_url_encoded) {
  size_t i = 0, j = 0;
  for (; i < src_len && j + 1 < dst_len; i++, j++) {
    if (src[i] == '%') {
      if (i + 2 >= src_len || !is_hex_digit(src[i + 1]) || !is_hex_digit(src[i + 2])) return -1;
      cx_unhex(src + i + 1, 2, reinterpret_cast<unsigned char *>(&dst[j]));
      i += 2;
    } else if (is_form_url_encoded && src[i] == '+') {
      dst[j] = ' ';
    } else {
      dst[j] = src[i];
    }
  }
  if (j < dst_len) dst[j] = '\0';
  return i >= src_len && j < dst_len ? (int) j : -1;
}

extern "C" size_t cx_url_encode(const char *src, size_t src_len, char *dst, size_t dst_len) {
  size_t n = 0;
  for (size_t i = 0; i < src_len; i++) {
    if (n + 4 >= dst_len) return 0;
    char c = src[i];
    if (cx_is_url_safe((unsigned char) c)) {
      dst[n++] = c;
    } else {
      dst[n] = '%';
      cx_hex(&c, 1, &dst[n + 1]);
      n += 3;
    }
  }
  if (n < dst_len) dst[n] = '\0';
  return n;
}

extern "C" void cx_http_creds(cx_http_message *hm, char *user, size_t userlen, char *pass,
                              size_t passlen) {
  if (userlen > 0) user[0] = '\0';
  if (passlen > 0) pass[0] = '\0';
  cx_str *v = cx_http_get_header(hm, "Authorization");
  if (v != nullptr && v->len > 6 && memcmp(v->ptr, "Basic ", 6) == 0) {
    // The scratch buffer holds what 340 Base64 characters decode to; a
    // longer credential is cut at that many characters.
    char buf[256];
    constexpr size_t kMaxB64 = (sizeof(buf) - 1) / 3 * 4;
    size_t in = v->len - 6 < kMaxB64 ? v->len - 6 : kMaxB64;
    int n = cx_base64_decode(v->ptr + 6, (int) in, buf);
    if (n < 0) n = 0;
    const char *colon = static_cast<const char *>(memchr(buf, ':', (size_t) n));
    if (colon != nullptr) {
      int ulen = (int) (colon - buf);
      cx_snprintf(user, userlen, "%.*s", ulen, buf);
      cx_snprintf(pass, passlen, "%.*s", n - ulen - 1, colon + 1);
    }
  } else if (v != nullptr && v->len > 7 && memcmp(v->ptr, "Bearer ", 7) == 0) {
    cx_snprintf(pass, passlen, "%.*s", (int) v->len - 7, v->ptr + 7);
  } else if ((v = cx_http_get_header(hm, "Cookie")) != nullptr) {
    cx_str t = cx_http_get_header_var(*v, cx_str_n("access_token", 12));
    if (t.len > 0) cx_snprintf(pass, passlen, "%.*s", (int) t.len, t.ptr);
  } else if (cx_http_get_var(&hm->query, "access_token", pass, passlen) < 0 && passlen > 0) {
    // A token that does not decode or fit leaves part of itself behind,
    // unterminated: it counts as no token.
    pass[0] = '\0';
  }
}

extern "C" void cx_http_bauth(cx_connection *c, const char *user, const char *pass) {
  size_t u = user == nullptr ? 0 : strlen(user), p = pass == nullptr ? 0 : strlen(pass);
  size_t need = c->send.len + 36 + 2 * (u + p);
  if (c->send.size < need) cx_iobuf_resize(&c->send, need);
  if (c->send.size < need) {
    CX_ERROR(("%lu %.*s cannot resize iobuf %d->%d ", c->id, (int) strnlen(c->label, sizeof(c->label)),
              c->label, (int) c->send.size, (int) need));
    return;
  }
  static const char prefix[] = "Authorization: Basic ";
  char *buf = reinterpret_cast<char *>(c->send.buf + c->send.len);
  memcpy(buf, prefix, sizeof(prefix) - 1);
  char *b64 = buf + sizeof(prefix) - 1;
  int n = 0;
  for (size_t i = 0; i < u; i++) n = cx_base64_update((unsigned char) user[i], b64, n);
  if (p > 0) {
    n = cx_base64_update(':', b64, n);
    for (size_t i = 0; i < p; i++) n = cx_base64_update((unsigned char) pass[i], b64, n);
  }
  n = cx_base64_final(b64, n);
  b64[n] = '\r';
  b64[n + 1] = '\n';
  c->send.len += sizeof(prefix) - 1 + (size_t) n + 2;
}

extern "C" size_t cx_http_next_multipart(cx_str body, size_t ofs, cx_http_part *part) {
  const char *s = body.ptr;
  size_t max = body.len;
  if (part != nullptr) memset(part, 0, sizeof(*part));
  if (s == nullptr || ofs >= max) return 0;

  size_t b = line_end(s, ofs, max);
  if (b <= ofs || b + 2 >= max) return 0;
  size_t boundary_len = b - ofs;

  size_t h = b + 2, e;
  for (;;) {
    e = line_end(s, h, max);
    if (e == h) break;
    if (e + 2 >= max) return 0;
    if (part != nullptr && e - h > 21 && s[h + 19] == ':' &&
        cx_ncasecmp(&s[h], "Content-Disposition", 19) == 0) {
      cx_str params = cx_str_n(&s[h + 21], e - (h + 21));
      part->name = cx_http_get_header_var(params, cx_str_n("name", 4));
      part->filename = cx_http_get_header_var(params, cx_str_n("filename", 8));
    }
    h = e + 2;
  }

  // The part ends where CR LF and the boundary follow; a body that never
  // shows the next boundary is not a complete part.
  for (size_t k = e + 2; k + boundary_len + 4 < max; k++) {
    if (s[k] == '\r' && s[k + 1] == '\n' && memcmp(&s[k + 2], s, boundary_len) == 0) {
      if (part != nullptr) part->body = cx_str_n(&s[e + 2], k - (e + 2));
      return k + 2;
    }
  }
  if (part != nullptr) memset(part, 0, sizeof(*part));
  return 0;
}

extern "C" bool cx_http_match_uri(const cx_http_message *hm, const char *glob) {
  return cx_match(hm->uri, cx_str_s(glob), nullptr);
}

extern "C" int cx_http_status(const cx_http_message *hm) {
  // atoi over the view: it need not be NUL-terminated.
  const char *p = hm->uri.ptr, *e = p + hm->uri.len;
  if (p == nullptr) return 0;
  while (p < e && (*p == ' ' || *p == '\t')) p++;
  int sign = 1, v = 0;
  if (p < e && (*p == '-' || *p == '+')) sign = *p++ == '-' ? -1 : 1;
  for (; p < e && *p >= '0' && *p <= '9' && v < 100000000; p++) v = v * 10 + (*p - '0');
  return sign * v;
}
