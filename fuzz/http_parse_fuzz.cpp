// The HTTP head parser and the helpers handlers run on what it gives:
// header, cookie, query and form lookups, percent coding, credentials,
// multipart iteration, URI globs. Input: one option byte (buffer sizes),
// then the bytes of a message; the bytes behind the head are the body.
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "cx.h"
#include "fuzz_input.h"

namespace {

constexpr size_t kUnknown = (size_t) -1;

struct Buf {
  const char *p;
  size_t n;
  bool has(cx_str v) const { return v.len == 0 || vf::inside(v.ptr, v.len, p, n); }
};

void check_views(const Buf &b, cx_http_message *hm, int n) {
  VF_CHECK(hm->head.ptr == b.p && hm->head.len == (size_t) n);
  Buf head{b.p, (size_t) n};
  VF_CHECK(head.has(hm->method) && head.has(hm->uri) && head.has(hm->query) && head.has(hm->proto));
  // The URI may be empty once its query is cut off ("GET ?x").
  VF_CHECK(hm->method.len > 0 && (hm->uri.len > 0 || hm->query.ptr == hm->uri.ptr + 1));
  for (const auto &h : hm->headers) {
    if (h.name.len == 0) continue;
    VF_CHECK(head.has(h.name) && head.has(h.value));
  }
  VF_CHECK(hm->body.ptr == b.p + n && hm->message.ptr == b.p);
  if (hm->body.len != kUnknown) VF_CHECK(hm->message.len == (size_t) n + hm->body.len);
}

// A head that parses frames its body one way only: every Content-Length
// (also one that lookups cannot reach) is plain digits or -1, all agree
// with the body length, and a Transfer-Encoding is exactly "chunked".
void check_framing(cx_http_message *hm) {
  for (const auto &h : hm->headers) {
    if (h.name.len == 0) continue;
    if (cx_vcasecmp(&h.name, "Transfer-Encoding") == 0) VF_CHECK(cx_vcasecmp(&h.value, "chunked") == 0);
    if (cx_vcasecmp(&h.name, "Content-Length") != 0) continue;
    std::string v(h.value.ptr, h.value.len);
    if (v == "-1") {  // unknown: runs to the close where a body may be
      VF_CHECK(hm->body.len == kUnknown || hm->body.len == 0);
      continue;
    }
    VF_CHECK(!v.empty() && v.size() <= 18 && v.find_first_not_of("0123456789") == std::string::npos);
    VF_CHECK(hm->body.len == (size_t) std::stoull(v));
  }
}

// Decoding is bounded by the destination, and what encoding gives decodes
// back to the original bytes.
void check_url_coding(cx_str text, uint8_t opt) {
  size_t size = opt % 48;
  std::unique_ptr<char[]> dst(new char[size + 1]);
  int r = cx_url_decode(text.ptr, text.len, dst.get(), size, opt & 1);
  VF_CHECK(r == -1 || ((size_t) r < size && dst[(size_t) r] == '\0'));

  size_t room = 3 * text.len + 5;
  std::unique_ptr<char[]> enc(new char[room]);
  size_t elen = cx_url_encode(text.ptr, text.len, enc.get(), room);
  VF_CHECK(elen < room && (text.len == 0 || elen >= text.len));
  std::unique_ptr<char[]> back(new char[text.len + 1]);
  VF_CHECK(cx_url_decode(enc.get(), elen, back.get(), text.len + 1, 0) == (int) text.len);
  VF_CHECK(text.len == 0 || memcmp(back.get(), text.ptr, text.len) == 0);
}

void check_vars(cx_http_message *hm, uint8_t opt) {
  static const char *const kNames[] = {"a", "offset", "access_token", "B", "name"};
  for (const char *name : kNames) {
    cx_str v = cx_http_var(hm->query, cx_str_s(name));
    VF_CHECK(v.len == 0 || vf::inside(v.ptr, v.len, hm->query.ptr, hm->query.len));
    size_t size = (size_t) (opt % 24) + 1;
    std::unique_ptr<char[]> dst(new char[size]);
    int r = cx_http_get_var(&hm->query, name, dst.get(), size);
    VF_CHECK(r >= -4);
    if (r >= 0) VF_CHECK((size_t) r < size && dst[(size_t) r] == '\0');
  }
  for (const auto &h : hm->headers) {
    if (h.name.len == 0) continue;
    for (const char *name : kNames) {
      cx_str v = cx_http_get_header_var(h.value, cx_str_s(name));
      VF_CHECK(v.len == 0 || vf::inside(v.ptr, v.len, h.value.ptr, h.value.len));
    }
  }
}

void check_creds(cx_http_message *hm, uint8_t opt) {
  size_t ulen = opt % 16, plen = (opt / 16) * 4;
  std::unique_ptr<char[]> user(new char[ulen + 1]), pass(new char[plen + 1]);
  cx_http_creds(hm, user.get(), ulen, pass.get(), plen);
  if (ulen > 0) VF_CHECK(strnlen(user.get(), ulen) < ulen);
  if (plen > 0) VF_CHECK(strnlen(pass.get(), plen) < plen);
}

// Parts come in order, each inside the body, until 0 ends the walk.
void check_multipart(cx_str body) {
  size_t ofs = 0;
  for (int k = 0; k < 1000; k++) {
    cx_http_part part;
    size_t next = cx_http_next_multipart(body, ofs, &part);
    if (next == 0) break;
    VF_CHECK(next > ofs && next <= body.len);
    VF_CHECK(part.body.len == 0 || vf::inside(part.body.ptr, part.body.len, body.ptr, body.len));
    VF_CHECK(part.name.len == 0 || vf::inside(part.name.ptr, part.name.len, body.ptr, body.len));
    VF_CHECK(part.filename.len == 0 || vf::inside(part.filename.ptr, part.filename.len, body.ptr, body.len));
    VF_CHECK(cx_http_next_multipart(body, ofs, nullptr) == next);
    ofs = next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vf::Input in(data, size);
  uint8_t opt = in.byte();
  std::string_view text = in.rest();
  std::vector<char> exact(text.begin(), text.end());  // not terminated
  Buf b{exact.data(), exact.size()};

  int len = cx_http_get_request_len(reinterpret_cast<const unsigned char *>(b.p), b.n);
  cx_http_message hm;
  int n = cx_http_parse(b.p, b.n, &hm);
  VF_CHECK(n <= (int) b.n && (n == len || n == -1));
  check_url_coding(cx_str_n(b.p, b.n), opt);
  cx_str rest = cx_str_n(b.p, b.n);
  if (n > 0) {
    check_views(b, &hm, n);
    check_framing(&hm);
    check_vars(&hm, opt);
    check_creds(&hm, opt);
    (void) cx_http_status(&hm);
    static const char *const kGlobs[] = {"/api/*", "/#", "/api/*/x", "*", "/?"};
    for (const char *g : kGlobs) (void) cx_http_match_uri(&hm, g);
    static const char *const kHeaders[] = {"Content-Length", "Transfer-Encoding", "Cookie", "Authorization", "Host"};
    for (const char *h : kHeaders) {
      cx_str *v = cx_http_get_header(&hm, h);
      VF_CHECK(v == nullptr || b.has(*v));
    }
    rest = cx_str_n(b.p + n, b.n - (size_t) n);
  }
  check_multipart(rest);
  return 0;
}
