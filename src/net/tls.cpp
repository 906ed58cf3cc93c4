// TLS under a connection: Mbed TLS does the cryptography and the record
// protocol; this file configures it, feeds it the connection's socket and
// maps its results onto the socket layer's transfer convention.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509.h>
#include <mbedtls/x509_crt.h>

#include "cx.h"
#include "velvo_port.h"

namespace {

struct cx_tls {
  char *cafile;          // owned; nothing here sets it
  mbedtls_x509_crt ca;   // CA chain for verifying the peer
  mbedtls_x509_crt cert; // own certificate chain
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_pk_context pk; // own private key
  // Length of a record write that returned "want write": Mbed TLS must be
  // called again with the same length, even if more data was queued since.
  size_t pending_write;
};

cx_tls *state(const cx_connection *c) { return static_cast<cx_tls *>(c->tls); }

// Transport errors as Mbed TLS codes: would-block, reset, or hard failure.
int transport_error(int want, int hard) {
  if (cx_sock_would_block()) return want;
  if (cx_sock_conn_reset()) return MBEDTLS_ERR_NET_CONN_RESET;
  return hard;
}

int cx_net_send(void *ctx, const unsigned char *buf, size_t len) {
  cx_connection *c = static_cast<cx_connection *>(ctx);
  long n = send(CX_FD(c), buf, len, MSG_NOSIGNAL);
  int err = errno;
  CX_VERBOSE(("%lu n=%d, errno=%d", c->id, (int) n, err));
  errno = err;
  if (n >= 0) return (int) n;
  return transport_error(MBEDTLS_ERR_SSL_WANT_WRITE, MBEDTLS_ERR_NET_SEND_FAILED);
}

int cx_net_recv(void *ctx, unsigned char *buf, size_t len) {
  cx_connection *c = static_cast<cx_connection *>(ctx);
  long n = recv(CX_FD(c), buf, len, 0);
  int err = errno;
  CX_VERBOSE(("%lu n=%d, errno=%d", c->id, (int) n, err));
  errno = err;
  if (n >= 0) return (int) n;
  return transport_error(MBEDTLS_ERR_SSL_WANT_READ, MBEDTLS_ERR_NET_RECV_FAILED);
}

// Session keys come from the port's strong source only. cx_random would
// fall back to rand() when the system source fails; here a failure is
// reported to Mbed TLS instead, so the handshake fails rather than keying a
// session from a predictable source.
int mbed_rng(void *, unsigned char *buf, size_t len) {
  return velvo_port_random(buf, len) ? 0 : MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
}

void debug_cb(void *ctx, int level, const char *, int, const char *msg) {
  const cx_connection *c = static_cast<const cx_connection *>(ctx);
  size_t n = strlen(msg);
  if (n > 0) n--;  // each message ends in a newline
  CX_VERBOSE(("%lu %d %.*s", c->id, level, (int) n, msg));
}

// PEM text given in place, or the whole content of a file. `heap` is set
// when the text was read from a file and must be released with release().
struct loaded {
  const char *text = nullptr;
  size_t len = 0;
  char *heap = nullptr;
};

loaded cx_loadfile(const cx_fs *fs, const char *value) {
  loaded l;
  if (value[0] == '-') {
    l.text = value;
    l.len = strlen(value);
  } else {
    l.heap = cx_file_read(fs, value, &l.len);
    l.text = l.heap;
  }
  return l;
}

// Files may hold private keys: wiped before they are released.
void release(loaded *l) {
  if (l->heap != nullptr) {
    explicit_bzero(l->heap, l->len);
    free(l->heap);
  }
  *l = loaded();
}

// A PEM source as error texts name it: a path as it is, text given in
// place only by its length, since it may hold a private key.
struct source_name {
  char buf[48];
  const char *text;
  explicit source_name(const char *value) : text(value) {
    if (value[0] == '-') {
      cx_snprintf(buf, sizeof(buf), "PEM text of %lu bytes", (unsigned long) strlen(value));
      text = buf;
    }
  }
};

// Parses a certificate chain; a file that cannot be read gives the code
// Mbed TLS uses for that.
int parse_crt(mbedtls_x509_crt *crt, const cx_fs *fs, const char *value) {
  loaded l = cx_loadfile(fs, value);
  int rc = MBEDTLS_ERR_X509_FILE_IO_ERROR;
  if (l.text != nullptr) {
    rc = mbedtls_x509_crt_parse(crt, reinterpret_cast<const unsigned char *>(l.text), l.len + 1);
  }
  release(&l);
  return rc;
}

int parse_key(mbedtls_pk_context *pk, const cx_fs *fs, const char *value) {
  loaded l = cx_loadfile(fs, value);
  int rc = MBEDTLS_ERR_PK_FILE_IO_ERROR;
  if (l.text != nullptr) {
    rc = mbedtls_pk_parse_key(pk, reinterpret_cast<const unsigned char *>(l.text), l.len + 1,
                              nullptr, 0);
  }
  release(&l);
  return rc;
}

// The name goes through a NUL-terminated copy (stack, heap when longer).
int set_hostname(mbedtls_ssl_context *ssl, cx_str name) {
  char mem[128], *buf = mem;
  if (name.len >= sizeof(mem)) {
    buf = static_cast<char *>(malloc(name.len + 1));
    if (buf == nullptr) return MBEDTLS_ERR_SSL_ALLOC_FAILED;
  }
  memcpy(buf, name.ptr, name.len);
  buf[name.len] = '\0';
  int rc = mbedtls_ssl_set_hostname(ssl, buf);
  if (buf != mem) free(buf);
  return rc;
}

// Every step of the set-up; on failure the error is raised here and the
// caller releases the state.
bool setup(cx_connection *c, cx_tls *tls, const cx_tls_opts *opts, const cx_fs *fs) {
  CX_DEBUG(("%lu Setting TLS", c->id));
  mbedtls_ssl_init(&tls->ssl);
  mbedtls_ssl_config_init(&tls->conf);
  mbedtls_x509_crt_init(&tls->ca);
  mbedtls_x509_crt_init(&tls->cert);
  mbedtls_pk_init(&tls->pk);
  mbedtls_ssl_conf_dbg(&tls->conf, debug_cb, c);
  int rc = mbedtls_ssl_config_defaults(
      &tls->conf, c->is_client ? MBEDTLS_SSL_IS_CLIENT : MBEDTLS_SSL_IS_SERVER,
      MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc != 0) {
    cx_error(c, "tls defaults %#x", -rc);
    return false;
  }
  mbedtls_ssl_conf_rng(&tls->conf, mbed_rng, c);

  const char *ca = opts->ca;
  if (ca == nullptr || strcmp(ca, "*") == 0) {
    mbedtls_ssl_conf_authmode(&tls->conf, MBEDTLS_SSL_VERIFY_NONE);
  } else if (ca[0] != '\0') {
    if ((rc = parse_crt(&tls->ca, fs, ca)) != 0) {
      cx_error(c, "parse(%s) err %#x", source_name(ca).text, -rc);
      return false;
    }
    mbedtls_ssl_conf_ca_chain(&tls->conf, &tls->ca, nullptr);
    // Without the name Mbed TLS would accept any name the CA signed, so a
    // name that cannot be set fails the set-up.
    if (opts->srvname.len > 0 && (rc = set_hostname(&tls->ssl, opts->srvname)) != 0) {
      cx_error(c, "tls srvname %#x", -rc);
      return false;
    }
    mbedtls_ssl_conf_authmode(&tls->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  }

  const char *cert = opts->cert;
  if (cert != nullptr && cert[0] != '\0') {
    const char *key = opts->certkey != nullptr ? opts->certkey : cert;
    if ((rc = parse_crt(&tls->cert, fs, cert)) != 0) {
      cx_error(c, "parse(%s) err %#x", source_name(cert).text, -rc);
      return false;
    }
    if ((rc = parse_key(&tls->pk, fs, key)) != 0) {
      cx_error(c, "tls key(%s) %#x", source_name(key).text, -rc);
      return false;
    }
    if ((rc = mbedtls_ssl_conf_own_cert(&tls->conf, &tls->cert, &tls->pk)) != 0) {
      cx_error(c, "own cert %#x", -rc);
      return false;
    }
  }
  if ((rc = mbedtls_ssl_setup(&tls->ssl, &tls->conf)) != 0) {
    cx_error(c, "setup err %#x", -rc);
    return false;
  }
  return true;
}

}  // namespace

extern "C" void cx_tls_init(cx_connection *c, const cx_tls_opts *opts) {
  static const cx_tls_opts none = {};
  if (opts == nullptr) opts = &none;
  const cx_fs *fs = opts->fs != nullptr ? opts->fs : &cx_fs_posix;
  cx_tls_free(c);  // a second set-up replaces the first
  cx_tls *tls = static_cast<cx_tls *>(calloc(1, sizeof(cx_tls)));
  if (tls == nullptr) {
    cx_error(c, "TLS OOM");
    return;
  }
  c->tls = tls;
  if (!setup(c, tls, opts, fs)) {
    cx_tls_free(c);
    return;
  }
  c->is_tls = 1;
  c->is_tls_hs = 1;
  if (c->is_client && !c->is_resolving && !c->is_connecting) cx_tls_handshake(c);
}

extern "C" void cx_tls_handshake(cx_connection *c) {
  cx_tls *tls = state(c);
  // A failed step leaves the connection closing; it is not stepped again.
  if (tls == nullptr || c->is_closing) return;
  mbedtls_ssl_set_bio(&tls->ssl, c, cx_net_send, cx_net_recv, nullptr);
  int rc = mbedtls_ssl_handshake(&tls->ssl);
  if (rc == 0) {
    CX_DEBUG(("%lu success", c->id));
    c->is_tls_hs = 0;
  } else if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
    CX_VERBOSE(("%lu pending, %d%d %d (-%#x)", c->id, c->is_connecting, c->is_tls_hs, rc, -rc));
  } else {
    cx_error(c, "TLS handshake: -%#x", -rc);
  }
}

extern "C" long cx_tls_recv(cx_connection *c, void *buf, size_t len) {
  cx_tls *tls = state(c);
  if (tls == nullptr) return -1;
  int n = mbedtls_ssl_read(&tls->ssl, static_cast<unsigned char *>(buf), len);
  if (n == 0) return -1;
  if (n == MBEDTLS_ERR_SSL_WANT_READ) return 0;
  return n;
}

extern "C" long cx_tls_send(cx_connection *c, const void *buf, size_t len) {
  cx_tls *tls = state(c);
  if (tls == nullptr) return -1;
  if (tls->pending_write > 0 && tls->pending_write <= len) len = tls->pending_write;
  int n = mbedtls_ssl_write(&tls->ssl, static_cast<const unsigned char *>(buf), len);
  tls->pending_write = n == MBEDTLS_ERR_SSL_WANT_WRITE ? len : 0;
  if (n == 0) return -1;
  if (n == MBEDTLS_ERR_SSL_WANT_WRITE) return 0;
  return n;
}

extern "C" size_t cx_tls_pending(cx_connection *c) {
  cx_tls *tls = state(c);
  return tls == nullptr ? 0 : mbedtls_ssl_get_bytes_avail(&tls->ssl);
}

extern "C" void cx_tls_free(cx_connection *c) {
  cx_tls *tls = state(c);
  if (tls == nullptr) return;
  free(tls->cafile);
  mbedtls_ssl_free(&tls->ssl);
  mbedtls_pk_free(&tls->pk);
  mbedtls_x509_crt_free(&tls->ca);
  mbedtls_x509_crt_free(&tls->cert);
  mbedtls_ssl_config_free(&tls->conf);
  explicit_bzero(tls, sizeof(*tls));
  free(tls);
  c->tls = nullptr;
}
