// Asynchronous DNS stub resolver: one UDP connection per resolver slot, a
// list of outstanding requests in the manager matched by transaction id,
// time-outs checked once per poll cycle, and the reply parser on its own.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core_internal.h"
#include "cx.h"

using cx_core::same_addr;

namespace {

// One connection waiting for its address; the list is newest first.
struct dns_data {
  dns_data *next;
  cx_connection *c;
  uint64_t expire;  // cx_millis() after which the request times out
  uint16_t txnid;
};

static_assert(sizeof(cx_dns_header) == 12, "the header is 12 bytes on the wire");

constexpr size_t kMaxReply = 512;  // larger replies are not handled
constexpr int kMaxPointerDepth = 5;
constexpr size_t kMaxNameChars = 251;  // name positions 0..250 are encoded

dns_data *&requests(cx_mgr *mgr) {
  return reinterpret_cast<dns_data *&>(mgr->active_dns_requests);
}

uint16_t be16(const uint8_t *p) { return (uint16_t) ((p[0] << 8) | p[1]); }

void put_be16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t) (v >> 8);
  p[1] = (uint8_t) v;
}

// Unlinks and releases one request.
void cx_dns_free(cx_mgr *mgr, dns_data *d) {
  for (dns_data **p = &requests(mgr); *p != nullptr; p = &(*p)->next) {
    if (*p == d) {
      *p = d->next;
      break;
    }
  }
  free(d);
}

// Decodes the name at ofs into to (tolen bytes, 0 to only measure); j is
// the number of characters already written. Returns the bytes the name
// occupies at ofs, 0 when it is malformed or nests pointers too deep.
size_t cx_dns_parse_name_depth(const uint8_t *s, size_t len, size_t ofs, char *to, size_t tolen,
                               size_t j, int depth) {
  if (depth == 0 && tolen > 0) to[0] = '\0';
  if (depth > kMaxPointerDepth) return 0;
  size_t i = 0;
  while (ofs + i + 1 < len) {
    size_t n = s[ofs + i];
    if (n == 0) {
      i++;
      break;
    }
    if (n & 0xc0) {
      size_t target = (n & 0x3f) * 256 + s[ofs + i + 1];
      // A target out of range or at another pointer just ends the name.
      if (target + 1 < len && (s[target] & 0xc0) == 0 &&
          cx_dns_parse_name_depth(s, len, target, to, tolen, j, depth + 1) == 0) {
        return 0;
      }
      i += 2;
      break;
    }
    if (ofs + i + n + 1 >= len) return 0;
    if (j > 0) {
      if (j < tolen) to[j] = '.';
      j++;
    }
    if (j + n < tolen) memcpy(&to[j], &s[ofs + i + 1], n);  // else dropped whole
    j += n;
    i += n + 1;
    if (j < tolen) to[j] = '\0';
  }
  if (tolen > 0) to[tolen - 1] = '\0';
  return i;
}

size_t cx_dns_parse_name(const uint8_t *s, size_t len, size_t ofs, char *to, size_t tolen) {
  return cx_dns_parse_name_depth(s, len, ofs, to, tolen, 0, 0);
}

// Builds the query for name and sends it as one datagram on c.
bool cx_dns_send(cx_connection *c, cx_str name, uint16_t txnid, bool ipv6) {
  struct {
    uint8_t header[12];
    uint8_t data[256];
  } pkt;
  memset(&pkt, 0, sizeof(pkt));
  put_be16(pkt.header, txnid);
  put_be16(pkt.header + 2, 0x0100);  // recursion desired
  put_be16(pkt.header + 4, 1);       // one question
  // A label's length byte sits where the dot before it was, so the write
  // position n is also where the current label starts in name.
  size_t n = 0;
  for (size_t i = 0; i < kMaxNameChars; i++) {
    bool end = i >= name.len;
    if (end || name.ptr[i] == '.') {
      pkt.data[n] = (uint8_t) (i - n);
      memcpy(&pkt.data[n + 1], name.ptr + n, i - n);
      n = i + 1;
    }
    if (end) break;
  }
  static const uint8_t trailer[5] = {0, 0, 1, 0, 1};  // end, type A, class IN
  memcpy(&pkt.data[n], trailer, sizeof(trailer));
  if (ipv6) pkt.data[n + 2] = 28;  // AAAA
  n += sizeof(trailer);
  return cx_send(c, &pkt, sizeof(pkt.header) + n);
}

// Where the resolver behind connection c listens, by its slot's URL.
bool resolver_addr(const cx_connection *c, cx_addr *addr) {
  const cx_mgr *mgr = c->mgr;
  const char *url = c == mgr->dns6.c ? mgr->dns6.url : mgr->dns4.url;
  memset(addr, 0, sizeof(*addr));
  if (url == nullptr || !cx_aton(cx_url_host(url), addr)) return false;
  addr->port = cx_htons(cx_url_port(url));
  return true;
}

// Applies a parsed reply to the requests waiting for its txnid. They are
// taken off the list first: handlers run from here may start lookups of
// their own, which must not be answered by this reply.
bool apply_reply(cx_mgr *mgr, const cx_dns_message &dm) {
  dns_data *matched = nullptr;
  for (dns_data **p = &requests(mgr); *p != nullptr;) {
    dns_data *d = *p;
    if (d->txnid == dm.txnid) {
      *p = d->next;
      d->next = matched;
      matched = d;
    } else {
      p = &d->next;
    }
  }
  bool any = matched != nullptr;
  while (matched != nullptr) {
    dns_data *d = matched;
    matched = d->next;
    cx_connection *c = d->c;
    free(d);
    if (!c->is_resolving) {
      CX_ERROR(("%lu already resolved", c->id));
    } else if (dm.resolved) {
      char buf[100];
      uint16_t port = c->rem.port;
      c->rem = dm.addr;
      c->rem.port = port;
      CX_DEBUG(("%lu %M is %s", c->id, cx_print_visible, (int) strlen(dm.name), dm.name,
                cx_ntoa(&c->rem, buf, sizeof(buf))));
      cx_connect_resolved(c);
    } else {
      cx_error(c, "%M DNS lookup failed", cx_print_visible, (int) strlen(dm.name), dm.name);
    }
  }
  return any;
}

void on_datagram(cx_connection *c, const cx_str *data) {
  cx_addr server;
  bool known = resolver_addr(c, &server);
  if (!known || !same_addr(c->rem, server)) {
    CX_ERROR(("stray DNS reply"));
  } else {
    cx_dns_message dm;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(data->ptr);
    bool matched = false;
    if (!cx_dns_parse(p, data->len, &dm)) {
      if (cx_log_prefix(CX_LL_ERROR, __FILE__, __LINE__, __func__)) {
        cx_log("Unexpected DNS response:");
        cx_hexdump(p, data->len);
      }
    } else {
      CX_VERBOSE(("%M %d", cx_print_visible, (int) strlen(dm.name), dm.name, dm.resolved));
      matched = apply_reply(c->mgr, dm);
    }
    if (!matched) CX_ERROR(("stray DNS reply"));
  }
  // The socket layer points rem at each sender; queries stay with the
  // resolver whoever wrote to us.
  if (known) c->rem = server;
  c->recv.len = 0;
}

// Protocol handler of a resolver connection.
void dns_cb(cx_connection *c, int ev, void *ev_data, void *) {
  cx_mgr *mgr = c->mgr;
  if (ev == CX_EV_POLL) {
    uint64_t now = *static_cast<uint64_t *>(ev_data);
    // The request stays listed until its connection closes and cancels it;
    // a connection already closing is not failed a second time.
    for (dns_data *d = requests(mgr); d != nullptr; d = d->next) {
      if (d->expire < now && !d->c->is_closing) cx_error(d->c, "DNS timeout");
    }
  } else if (ev == CX_EV_READ) {
    on_datagram(c, static_cast<const cx_str *>(ev_data));
  } else if (ev == CX_EV_CLOSE) {
    // Detached first: error handlers may start new lookups, which go to a
    // fresh resolver connection and must not fail here.
    dns_data *d = requests(mgr);
    requests(mgr) = nullptr;
    while (d != nullptr) {
      dns_data *next = d->next;
      cx_connection *waiting = d->c;
      free(d);
      cx_error(waiting, "DNS error");
      d = next;
    }
  }
}

// The resolver's own name cannot be looked up, so only a numeric slot URL
// gets a connection (anything else would recurse into this resolver).
cx_connection *open_resolver(cx_mgr *mgr, cx_dns *slot) {
  cx_addr a;
  if (!cx_aton(cx_url_host(slot->url), &a)) {
    CX_ERROR(("DNS server URL %s is not numeric", slot->url));
    return nullptr;
  }
  cx_connection *c = cx_connect(mgr, slot->url, nullptr, nullptr);
  if (c != nullptr) c->pfn = dns_cb;
  return c;
}

void cx_sendnsreq(cx_connection *c, cx_str name, int ms, cx_dns *slot, bool ipv6) {
  cx_mgr *mgr = c->mgr;
  if (slot->url == nullptr) {
    cx_error(c, "DNS server URL is NULL. Call cx_mgr_init()");
  } else if (slot->c == nullptr) {
    slot->c = open_resolver(mgr, slot);
  }
  if (slot->c == nullptr) {
    cx_error(c, "resolver");
    return;
  }
  dns_data *d = static_cast<dns_data *>(calloc(1, sizeof(*d)));
  if (d == nullptr) {
    cx_error(c, "resolve OOM");
    return;
  }
  dns_data *newest = requests(mgr);
  d->txnid = newest != nullptr ? (uint16_t) (newest->txnid + 1) : 1;
  d->next = newest;
  requests(mgr) = d;
  d->expire = (uint64_t) ((int64_t) cx_millis() + ms);
  d->c = c;
  c->is_resolving = 1;
  char buf[100];
  CX_VERBOSE(("%lu resolving %.*s @ %s, txnid %hu", c->id, (int) name.len, name.ptr,
              cx_ntoa(&slot->c->rem, buf, sizeof(buf)), d->txnid));
  if (!cx_dns_send(slot->c, name, d->txnid, ipv6)) cx_error(slot->c, "DNS send");
}

}  // namespace

extern "C" void cx_resolve(cx_connection *c, const char *url) {
  cx_mgr *mgr = c->mgr;
  cx_str host = cx_url_host(url);
  c->rem.port = cx_htons(cx_url_port(url));
  if (cx_aton(host, &c->rem)) {
    cx_connect_resolved(c);
  } else {
    cx_sendnsreq(c, host, mgr->dnstimeout, mgr->use_dns6 ? &mgr->dns6 : &mgr->dns4,
                 mgr->use_dns6);
  }
}

extern "C" void cx_resolve_cancel(cx_connection *c) {
  dns_data *next;
  for (dns_data *d = requests(c->mgr); d != nullptr; d = next) {
    next = d->next;
    if (d->c == c) cx_dns_free(c->mgr, d);
  }
}

extern "C" size_t cx_dns_parse_rr(const uint8_t *buf, size_t len, size_t ofs, bool is_question,
                                  cx_dns_rr *rr) {
  memset(rr, 0, sizeof(*rr));
  if (len < sizeof(cx_dns_header) || len > kMaxReply || ofs >= len) return 0;
  size_t nlen = cx_dns_parse_name(buf, len, ofs, nullptr, 0);
  if (nlen == 0) return 0;
  rr->nlen = (uint16_t) nlen;
  size_t at = ofs + nlen;  // type, class, then TTL and data length
  if (at + 4 > len) return 0;
  rr->atype = be16(buf + at);
  rr->aclass = be16(buf + at + 2);
  if (is_question) return nlen + 4;
  if (at + 10 > len) return 0;
  rr->alen = be16(buf + at + 8);
  if (at + 10 + rr->alen > len) return 0;
  return nlen + rr->alen + 10;
}

extern "C" bool cx_dns_parse(const uint8_t *buf, size_t len, cx_dns_message *dm) {
  memset(dm, 0, sizeof(*dm));
  if (len < sizeof(cx_dns_header)) return false;
  uint16_t num_questions = be16(buf + 4), num_answers = be16(buf + 6);
  if (num_questions > 1 || num_answers > 10) return false;
  dm->txnid = be16(buf);
  size_t ofs = sizeof(cx_dns_header);
  cx_dns_rr rr;
  for (int i = 0; i < num_questions; i++) {
    size_t n = cx_dns_parse_rr(buf, len, ofs, true, &rr);
    if (n == 0) return false;
    ofs += n;
  }
  for (int i = 0; i < num_answers; i++) {
    size_t n = cx_dns_parse_rr(buf, len, ofs, false, &rr);
    if (n == 0) return false;
    cx_dns_parse_name(buf, len, ofs, dm->name, sizeof(dm->name));
    ofs += n;
    const uint8_t *data = buf + ofs - rr.alen;
    if (rr.alen == 4 && rr.atype == 1 && rr.aclass == 1) {
      memcpy(&dm->addr.ip, data, 4);
      dm->resolved = true;
      return true;
    }
    if (rr.alen == 16 && rr.atype == 28 && rr.aclass == 1) {
      dm->addr.is_ip6 = true;
      memcpy(dm->addr.ip6, data, 16);
      dm->resolved = true;
      return true;
    }
  }
  return true;
}
