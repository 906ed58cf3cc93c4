// URL accessors: host, port (with scheme defaults), path, credentials and
// the TLS schemes, one row per URL.
#include "cases.h"

#include <string>

#include "cx.h"

namespace {

// Checks what the URL accessors return, first by value over a table and then by position inside
// the URL string. S copies a view without testing for null, so the accessors must give a non-null
// pointer even for a part that is absent. Both cases call the accessors on the bare string, with
// no parsing step before them.
std::string S(cx_str s) { return std::string(s.ptr, s.len); }

// Ports are read as decimal digits up to the first other character and kept in 16 bits: 99999 -
// 65536 = 34463, "12x" gives 12 and "x" gives 0. Without a port the scheme decides, and an unknown
// scheme gives 0. A missing path reads as "/". Colons and '@' after the first path slash belong to
// the path.
void Url_Accessors() {
  const struct {
    const char *url, *host;
    uint16_t port;
    const char *uri, *user, *pass;
    int ssl;
  } cases[] = {
      {"http://user:pw@10.1.2.3:8080/a?b", "10.1.2.3", 8080, "/a?b", "user", "pw", 0},
      {"http://user@10.1.2.3:8080/a?b", "10.1.2.3", 8080, "/a?b", "user", "", 0},
      {"http://u:p@h", "h", 80, "/", "u", "p", 0},
      {"http://:p@h/", "h", 80, "/", "", "p", 0},
      {"https://10.0.0.1/", "10.0.0.1", 443, "/", "", "", 1},
      {"mqtts://10.0.0.1", "10.0.0.1", 8883, "/", "", "", 1},
      {"mqtt://broker", "broker", 1883, "/", "", "", 0},
      {"ws://h/ws", "h", 80, "/ws", "", "", 0},
      {"wss://dash.example:8443/api/v2/rpc", "dash.example", 8443, "/api/v2/rpc", "", "", 1},
      {"udp://10.0.0.1", "10.0.0.1", 0, "/", "", "", 0},
      {"tcp://10.0.0.1:99999", "10.0.0.1", 34463, "/", "", "", 0},
      {"tcp://h:65536", "h", 0, "/", "", "", 0},
      {"tcp://h:0080", "h", 80, "/", "", "", 0},
      {"http://10.0.0.1:x", "10.0.0.1", 0, "/", "", "", 0},
      {"http://10.0.0.1:12x/p", "10.0.0.1", 12, "/p", "", "", 0},
      {"http://10.0.0.1", "10.0.0.1", 80, "/", "", "", 0},
      {"http://[::1]:8000/x", "[::1]", 8000, "/x", "", "", 0},
      {"ws://[fe80::1]/p", "[fe80::1]", 80, "/p", "", "", 0},
      {"udp://[::1]", "[::1]", 0, "/", "", "", 0},
      {"10.0.0.1:1234", "10.0.0.1", 1234, "/", "", "", 0},  // no scheme
      {"ssl://x:1", "x", 1, "/", "", "", 1},
      {"tls://x:2", "x", 2, "/", "", "", 1},
      {"HTTPS://x", "x", 0, "/", "", "", 0},  // schemes are case-sensitive
      {"http://h/a:1", "h", 80, "/a:1", "", "", 0},
      {"http://h/a@b/c", "h", 80, "/a@b/c", "", "", 0},  // '@' in the path
      {"http://h/x//y", "h", 80, "/x//y", "", "", 0},
      {"", "", 0, "/", "", "", 0},
  };
  for (const auto &c : cases) {
    CASE_EQ(S(cx_url_host(c.url)), c.host, vc::show(c.url));
    CASE_EQ(cx_url_port(c.url), c.port, vc::show(c.url));
    CASE_EQ(cx_url_uri(c.url), c.uri, vc::show(c.url));
    CASE_EQ(S(cx_url_user(c.url)), c.user, vc::show(c.url));
    CASE_EQ(S(cx_url_pass(c.url)), c.pass, vc::show(c.url));
    CASE_EQ(cx_url_is_ssl(c.url), c.ssl, vc::show(c.url));
  }
}

void Url_ViewsPointIntoTheUrl() {
  const char *url = "http://me:secret@[::1]:8000/x?y=1";
  CASE_EQ(cx_url_host(url).ptr, url + 17);
  CASE_EQ(cx_url_user(url).ptr, url + 7);
  CASE_EQ(cx_url_pass(url).ptr, url + 10);
  CASE_EQ(cx_url_uri(url), url + 27);
  // Absent parts are empty views of an empty string, safe to print.
  cx_str user = cx_url_user("http://h/");
  if (!CASE_TRUE(user.ptr != nullptr)) return;
  CASE_EQ(user.len, 0u);
  CASE_EQ(user.ptr, "");
  // The host view of a bracketed IPv6 URL parses as an address.
  cx_addr a = {};
  // The host view keeps its brackets, so cx_aton has to accept them. The address bytes are in
  // network order, which puts the 1 of ::1 in the last byte.
  if (!CASE_TRUE(cx_aton(cx_url_host(url), &a))) return;
  CASE_TRUE(a.is_ip6);
  CASE_EQ(a.ip6[15], 1);
}

}  // namespace

VC_GROUP(url_cases,
         {"Url", "Accessors", Url_Accessors},
         {"Url", "ViewsPointIntoTheUrl", Url_ViewsPointIntoTheUrl});
