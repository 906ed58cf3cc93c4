// URL accessors. URLs are never validated as a whole: every accessor scans
// the text again and missing parts get fixed defaults.
#include <string.h>

#include "cx.h"

namespace {

// Offsets into one URL; 0 means absent for all but `end` (the NUL).
struct url {
  size_t user, pass, host, port, uri, end;
};

url urlparse(const char *s) {
  url u = {0, 0, 0, 0, 0, 0};
  size_t i = 0;
  for (; s[i] != '\0'; i++) {
    if (i > 0 && u.host == 0 && s[i - 1] == '/' && s[i] == '/') {
      u.host = i + 1, u.port = 0;  // the scheme ends; its colon is no port
    } else if (s[i] == ']') {
      u.port = 0;  // colons inside brackets belong to an IPv6 host
    } else if (s[i] == ':' && u.port == 0 && u.uri == 0) {
      u.port = i + 1;
    } else if (s[i] == '@' && u.user == 0 && u.pass == 0 && u.uri == 0) {
      // User information ends; an '@' inside the path is just text.
      u.user = u.host, u.pass = u.port, u.host = i + 1, u.port = 0;
    } else if (s[i] == '/' && u.host != 0 && u.uri == 0) {
      u.uri = i;
    }
  }
  u.end = i;
  return u;
}

bool starts_with(const char *s, const char *prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

cx_str empty_str() { return cx_str_n("", 0); }

}  // namespace

cx_str cx_url_host(const char *url) {
  struct url u = urlparse(url);
  size_t n = u.port ? u.port - u.host - 1 : u.uri ? u.uri - u.host : u.end - u.host;
  return cx_str_n(url + u.host, n);
}

uint16_t cx_url_port(const char *url) {
  static const struct {
    const char *prefix;
    uint16_t port;
  } defaults[] = {{"http:", 80}, {"ws:", 80}, {"https:", 443}, {"wss:", 443}, {"mqtt:", 1883}, {"mqtts:", 8883}};
  struct url u = urlparse(url);
  uint16_t port = 0;
  for (const auto &d : defaults) {
    if (starts_with(url, d.prefix)) port = d.port;
  }
  if (u.port != 0) {
    // The number as atoi reads it, kept modulo 65536.
    const char *p = url + u.port;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
    bool neg = *p == '-';
    if (*p == '-' || *p == '+') p++;
    uint16_t v = 0;
    for (; *p >= '0' && *p <= '9'; p++) v = (uint16_t) (v * 10 + (*p - '0'));
    port = neg ? (uint16_t) (0 - v) : v;
  }
  return port;
}

const char *cx_url_uri(const char *url) {
  struct url u = urlparse(url);
  return u.uri ? url + u.uri : "/";
}

cx_str cx_url_user(const char *url) {
  struct url u = urlparse(url);
  if (u.user == 0 || (u.pass == 0 && u.host == 0)) return empty_str();
  size_t stop = u.pass ? u.pass : u.host;
  return cx_str_n(url + u.user, stop - u.user - 1);
}

cx_str cx_url_pass(const char *url) {
  struct url u = urlparse(url);
  if (u.pass == 0 || u.host == 0) return empty_str();
  return cx_str_n(url + u.pass, u.host - u.pass - 1);
}

int cx_url_is_ssl(const char *url) {
  static const char *const prefixes[] = {"wss:", "https:", "mqtts:", "ssl:", "tls:"};
  for (const char *p : prefixes) {
    if (starts_with(url, p)) return 1;
  }
  return 0;
}
