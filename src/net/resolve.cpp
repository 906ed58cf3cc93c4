// Name resolution for outgoing connections. Numeric hosts (and "localhost"
// or an empty host) are connected at once; looking names up is not built
// yet, so any other host fails with an error event.
#include "cx.h"

extern "C" void cx_resolve(cx_connection *c, const char *url) {
  cx_str host = cx_url_host(url);
  c->rem.port = cx_htons(cx_url_port(url));
  if (cx_aton(host, &c->rem)) {
    cx_connect_resolved(c);
  } else {
    cx_error(c, "DNS lookup of %.*s not supported yet", (int) host.len, host.ptr);
  }
}

// No lookups are ever outstanding.
extern "C" void cx_resolve_cancel(cx_connection *) {}
