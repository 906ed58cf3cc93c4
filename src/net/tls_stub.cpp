// TLS hooks of the socket layer for a build without a TLS layer: a
// connection that asks for TLS fails its handshake with an error event.
#include "cx.h"

extern "C" long cx_tls_recv(cx_connection *, void *, size_t) { return -1; }

extern "C" long cx_tls_send(cx_connection *, const void *, size_t) { return -1; }

extern "C" size_t cx_tls_pending(cx_connection *) { return 0; }

extern "C" void cx_tls_handshake(cx_connection *c) { cx_error(c, "TLS is not available"); }

extern "C" void cx_tls_free(cx_connection *) {}
