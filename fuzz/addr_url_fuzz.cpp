// URL accessors, numeric addresses and the IPv4 access list over arbitrary
// text. Input: one option byte (remote address selector), then the text,
// used whole as an address, an ACL and (up to its first NUL) a URL.
#include <string.h>

#include <string>

#include "cx.h"
#include "fuzz_input.h"

namespace {

void check_url(const std::string &url) {
  const char *u = url.c_str();
  size_t len = strlen(u);
  cx_str host = cx_url_host(u), user = cx_url_user(u), pass = cx_url_pass(u);
  VF_CHECK(vf::inside(host.ptr, host.len, u, len));
  // Absent credentials are empty views of a constant empty string.
  VF_CHECK(user.len == 0 || vf::inside(user.ptr, user.len, u, len));
  VF_CHECK(pass.len == 0 || vf::inside(pass.ptr, pass.len, u, len));
  const char *uri = cx_url_uri(u);
  VF_CHECK(strcmp(uri, "/") == 0 || vf::inside(uri, strlen(uri), u, len));
  (void) cx_url_port(u);
  VF_CHECK(cx_url_is_ssl(u) == 0 || cx_url_is_ssl(u) == 1);
  cx_addr a;
  memset(&a, 0, sizeof(a));
  (void) cx_aton(host, &a);
}

// A parsed address printed and parsed again is the same address.
void check_address(cx_str text, uint8_t opt) {
  cx_addr a, b;
  memset(&a, 0xa5, sizeof(a));
  if (!cx_aton(text, &a)) return;
  a.port = (uint16_t) (opt * 257);
  char buf[64];
  cx_ntoa(&a, buf, sizeof(buf));
  memset(&b, 0, sizeof(b));
  VF_CHECK(cx_aton(cx_str_s(buf), &b));
  VF_CHECK(a.is_ip6 == b.is_ip6);
  if (a.is_ip6) {
    VF_CHECK(memcmp(a.ip6, b.ip6, sizeof(a.ip6)) == 0);
  } else {
    VF_CHECK(a.ip == b.ip);
  }
  // Every buffer size gives a terminated prefix of the full text.
  char full[80], cut[80];
  cx_straddr(&a, full, sizeof(full));
  size_t n = (size_t) (opt % sizeof(cut)) + 1;
  memset(cut, 'x', sizeof(cut));
  cx_straddr(&a, cut, n);
  VF_CHECK(strlen(cut) < n && strncmp(cut, full, strlen(cut)) == 0);
}

void check_acl(cx_str acl, uint8_t opt) {
  static const uint8_t kRemotes[][4] = {{10, 1, 2, 3}, {192, 168, 1, 2}, {127, 0, 0, 1}, {0, 0, 0, 0}, {255, 255, 255, 255}};
  uint32_t ip;
  memcpy(&ip, kRemotes[opt % (sizeof(kRemotes) / sizeof(kRemotes[0]))], 4);
  int r = cx_check_ip_acl(acl, ip);
  VF_CHECK(r >= -2 && r <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vf::Input in(data, size);
  uint8_t opt = in.byte();
  std::string_view text = in.rest();
  cx_str s = cx_str_n(text.data(), text.size());
  check_url(std::string(text));
  check_address(s, opt);
  check_acl(s, opt);
  return 0;
}
