// SNTP client: one request per ask over a UDP connection, replies checked
// against the server's address and the request they answer, and converted
// to Unix milliseconds.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core_internal.h"
#include "cx.h"

#ifndef VELVO_SNTP_DEFAULT_URL
#define VELVO_SNTP_DEFAULT_URL "udp://pool.ntp.org:123"
#endif

using cx_core::be32;
using cx_core::same_addr;

namespace {

constexpr size_t kPacketSize = 48;
constexpr int64_t kEpochOffset = 2208988800;  // 1900-01-01 to 1970-01-01, seconds

// Set at run time to point devices in a lab (or tests) at a local server.
char s_default_url[256];

// The server's address as it was when the connection became ready; the
// socket layer overwrites rem with every sender. The transmit time of the
// latest request comes back as the originate time of its one reply.
struct sntp_state {
  cx_addr server;
  bool known;
  bool waiting;  // for the reply to the latest request
  unsigned char sent[8];
};

void sntp_cb(cx_connection *c, int ev, void *, void *fn_data);

sntp_state *state_of(cx_connection *c) {
  return c->pfn == sntp_cb ? static_cast<sntp_state *>(c->pfn_data) : nullptr;
}

void on_datagram(cx_connection *c, sntp_state *st) {
  if (!st->known || !same_addr(c->rem, st->server)) {
    char buf[60];
    CX_DEBUG(("%lu SNTP datagram from %s dropped", c->id, cx_straddr(&c->rem, buf, sizeof(buf))));
    if (st->known) c->rem = st->server;
  } else {
    int64_t ms = cx_sntp_parse(c->recv.buf, c->recv.len);
    if (ms > 0 && (!st->waiting || memcmp(c->recv.buf + 24, st->sent, sizeof(st->sent)) != 0)) {
      CX_DEBUG(("%lu SNTP reply to no request of ours dropped", c->id));
    } else if (ms > 0) {
      st->waiting = false;
      cx_call(c, CX_EV_SNTP_TIME, &ms);
      CX_VERBOSE(("%u.%u", (unsigned) (ms / 1000), (unsigned) (ms % 1000)));
    }
  }
  c->recv.len = 0;
}

void sntp_cb(cx_connection *c, int ev, void *, void *fn_data) {
  sntp_state *st = static_cast<sntp_state *>(fn_data);
  if (ev == CX_EV_CONNECT) {
    st->server = c->rem;
    st->known = true;
    cx_sntp_request(c);
  } else if (ev == CX_EV_READ) {
    on_datagram(c, st);
  } else if (ev == CX_EV_CLOSE) {
    free(st);
    c->pfn = nullptr;
    c->pfn_data = nullptr;
  }
}

}  // namespace

extern "C" const char *cx_sntp_default_url(void) {
  return s_default_url[0] != '\0' ? s_default_url : VELVO_SNTP_DEFAULT_URL;
}

extern "C" bool cx_sntp_set_default_url(const char *url) {
  if (url == nullptr || url[0] == '\0') {
    s_default_url[0] = '\0';
    return true;
  }
  size_t n = strlen(url);
  if (n >= sizeof(s_default_url)) return false;
  memcpy(s_default_url, url, n + 1);
  return true;
}

extern "C" cx_connection *cx_sntp_connect(cx_mgr *mgr, const char *url, cx_event_handler_t fn,
                                          void *fn_data) {
  cx_connection *c = cx_connect(mgr, url != nullptr ? url : cx_sntp_default_url(), fn, fn_data);
  if (c == nullptr) return nullptr;
  sntp_state *st = static_cast<sntp_state *>(calloc(1, sizeof(*st)));
  if (st == nullptr) {
    cx_error(c, "SNTP OOM");
    return c;
  }
  c->pfn = sntp_cb;
  c->pfn_data = st;
  // A numeric host was ready inside cx_connect, before this handler was
  // in place: catch up on the connect event it missed.
  if (!c->is_resolving && !c->is_closing && c->fd != CX_INVALID_FD) {
    sntp_cb(c, CX_EV_CONNECT, nullptr, st);
  }
  return c;
}

extern "C" void cx_sntp_request(cx_connection *c) {
  if (c->is_resolving) {
    CX_ERROR(("%lu wait until resolved", c->id));
    return;
  }
  unsigned char buf[kPacketSize] = {0x23};  // leap 0, version 4, client mode
  // Random rather than the clock, which may be unset: a stranger cannot
  // guess it, and a late reply to an earlier request does not match.
  cx_random(buf + 40, 8);
  if (sntp_state *st = state_of(c)) {
    memcpy(st->sent, buf + 40, sizeof(st->sent));
    st->waiting = true;
  }
  cx_send(c, buf, sizeof(buf));
}

extern "C" int64_t cx_sntp_parse(const unsigned char *buf, size_t len) {
  int mode = len > 0 ? buf[0] & 7 : 0;
  int version = len > 0 ? (buf[0] >> 3) & 7 : 0;
  if (len < kPacketSize) {
    CX_ERROR(("%s", "corrupt packet"));
    return -1;
  }
  if (mode != 4 && mode != 5) {
    CX_ERROR(("%s", "not a server reply"));
    return -1;
  }
  if (buf[1] == 0) {
    CX_ERROR(("%s", "server sent a kiss of death"));
    return -1;
  }
  if (version != 3 && version != 4) {
    CX_ERROR(("unexpected version: %d", version));
    return -1;
  }
  uint32_t field = be32(buf + 40), frac = be32(buf + 44);
  if (field == 0 && frac == 0) {
    CX_ERROR(("%s", "no transmit time"));
    return -1;
  }
  // A seconds field with its top bit clear counts from the era that began
  // on 2036-02-07, so that replies cover 1968 to 2104.
  int64_t secs = (int64_t) field + ((field & 0x80000000u) ? 0 : INT64_C(1) << 32) - kEpochOffset;
  int64_t ms = (int64_t) (((uint64_t) frac * 1000) >> 32);
  return secs * 1000 + ms;
}
