// URL accessors: host, port (with scheme defaults), path, credentials and
// the TLS schemes, one row per URL.
#include <gtest/gtest.h>

#include <string>

#include "cx.h"

namespace {

std::string S(cx_str s) { return std::string(s.ptr, s.len); }

TEST(Url, Accessors) {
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
    EXPECT_EQ(S(cx_url_host(c.url)), c.host) << c.url;
    EXPECT_EQ(cx_url_port(c.url), c.port) << c.url;
    EXPECT_STREQ(cx_url_uri(c.url), c.uri) << c.url;
    EXPECT_EQ(S(cx_url_user(c.url)), c.user) << c.url;
    EXPECT_EQ(S(cx_url_pass(c.url)), c.pass) << c.url;
    EXPECT_EQ(cx_url_is_ssl(c.url), c.ssl) << c.url;
  }
}

TEST(Url, ViewsPointIntoTheUrl) {
  const char *url = "http://me:secret@[::1]:8000/x?y=1";
  EXPECT_EQ(cx_url_host(url).ptr, url + 17);
  EXPECT_EQ(cx_url_user(url).ptr, url + 7);
  EXPECT_EQ(cx_url_pass(url).ptr, url + 10);
  EXPECT_EQ(cx_url_uri(url), url + 27);
  // Absent parts are empty views of an empty string, safe to print.
  cx_str user = cx_url_user("http://h/");
  ASSERT_NE(user.ptr, nullptr);
  EXPECT_EQ(user.len, 0u);
  EXPECT_STREQ(user.ptr, "");
  // The host view of a bracketed IPv6 URL parses as an address.
  cx_addr a = {};
  ASSERT_TRUE(cx_aton(cx_url_host(url), &a));
  EXPECT_TRUE(a.is_ip6);
  EXPECT_EQ(a.ip6[15], 1);
}

}  // namespace
