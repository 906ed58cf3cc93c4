// MQTT 3.1.1 and 5 (without properties of our own): packet layout, the
// parser, and the protocol handler that cuts packets out of the receive
// buffer. Routing, sessions and retransmission are the application's.
#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include "common/utf8.h"
#include "cx.h"

namespace {

constexpr uint32_t kMaxRemaining = (1u << 28) - 1;  // four length bytes
constexpr size_t kMaxString = 0xFFFF;               // two-byte length prefix

// Client connections keep the version they sent in CONNECT; accepted ones
// keep none and speak 3.1.1.
uint8_t conn_version(const cx_connection *c) {
  // The version is stored in the pointer value itself, so pfn_data is never dereferenced here and
  // owns no memory. A null pointer reads as version 0, which is_v5 treats as not 5.
  return (uint8_t) (uintptr_t) c->pfn_data;
}
bool is_v5(const cx_connection *c) { return conn_version(c) == 5; }

uint16_t next_id(cx_mgr *mgr) {
  // MQTT forbids packet id 0, so the counter steps over it when it wraps. Connections of one
  // manager draw from the same counter.
  if (++mgr->mqtt_id == 0) mgr->mqtt_id++;
  return mgr->mqtt_id;
}

// Variable byte integer of 1 to 4 bytes: bytes used, 0 when the bytes end
// inside it, -1 when a fourth byte still announces another.
int read_varint(const uint8_t *p, const uint8_t *end, uint32_t *v) {
  *v = 0;
  // Seven bits per byte, lowest group first: 0xC1 0x02 gives 0x41 + (2 << 7) = 321 and returns 2.
  for (int i = 0; i < 4; i++) {
    if (p + i >= end) return 0;
    *v |= (uint32_t) (p[i] & 0x7F) << (7 * i);
    if ((p[i] & 0x80) == 0) return i + 1;
  }
  return -1;
}

// Counts the type byte plus one to four length bytes: a body of 127 gives 2, 128 gives 3, 16384
// gives 4. It has to agree with what cx_mqtt_send_header writes.
size_t header_size(size_t len) {
  size_t n = 2;
  for (; len >= 128 && n < 5; len >>= 7) n++;
  return n;
}

// Room for the whole packet first: a failed allocation then drops the
// packet instead of leaving a part of it in the stream.
bool reserve(cx_connection *c, size_t body) {
  size_t need = c->send.len + header_size(body) + body;
  if (need <= c->send.size) return true;
  // Rounds up to whole blocks with at least one byte to spare; an exact multiple gains a full
  // extra block. Bytes already queued survive the resize, and on failure the old buffer stays as
  // it was.
  if (cx_iobuf_resize(&c->send, (need / CX_IO_SIZE + 1) * CX_IO_SIZE)) return true;
  CX_ERROR(("%lu OOM", c->id));
  return false;
}

void send_byte(cx_connection *c, uint8_t b) { cx_send(c, &b, 1); }

void send_u16(cx_connection *c, uint16_t v) {
  uint8_t b[2] = {(uint8_t) (v >> 8), (uint8_t) v};
  cx_send(c, b, sizeof(b));
}

void send_bytes(cx_connection *c, cx_str s) {
  if (s.len > 0) cx_send(c, s.ptr, s.len);
}

void send_str(cx_connection *c, cx_str s) {
  // The cast keeps only the low 16 bits, so a longer string would announce a wrong length. Callers
  // compare with kMaxString before they get here.
  send_u16(c, (uint16_t) s.len);
  send_bytes(c, s);
}

uint16_t get_u16(const uint8_t *p) { return (uint16_t) (p[0] << 8 | p[1]); }

// A topic or filter must be well-formed UTF-8 without U+0000; a packet
// with any other is malformed, and the connection is closed (MQTT 3.1.1
// section 1.5.3, MQTT 5 section 1.5.4).
bool topic_ok(cx_str t) {
  return memchr(t.ptr, '\0', t.len) == nullptr && velvo::detail::is_utf8(t.ptr, t.len);
}

int parse_publish(const uint8_t *p, const uint8_t *end, uint8_t version,
                  cx_mqtt_message *m) {
  if (end - p < 2) return MQTT_MALFORMED;
  size_t tlen = get_u16(p);
  p += 2;
  if (tlen > (size_t) (end - p)) return MQTT_MALFORMED;
  m->topic = cx_str_n((const char *) p, tlen);
  if (!topic_ok(m->topic)) return MQTT_MALFORMED;
  p += tlen;
  if (m->qos > 0) {
    if (end - p < 2) return MQTT_MALFORMED;
    m->id = get_u16(p);
    p += 2;
  }
  if (version == 5) {
    // The property length is a variable byte integer: read as one byte,
    // 128 bytes of properties or more would shift topic and payload.
    uint32_t plen;
    int used = read_varint(p, end, &plen);
    if (used <= 0) return MQTT_MALFORMED;
    p += used;
    if (plen > (size_t) (end - p)) return MQTT_MALFORMED;
    p += plen;
  }
  m->data = cx_str_n((const char *) p, (size_t) (end - p));
  return MQTT_OK;
}

// One topic-list entry at pos: the offset of the next one, or 0.
size_t next_entry(const cx_mqtt_message *msg, cx_str *topic, uint8_t *qos, size_t pos,
                  bool with_options) {
  const uint8_t *p = (const uint8_t *) msg->dgram.ptr;
  size_t end = msg->dgram.len;
  // The first test keeps end - pos from wrapping below zero. A return of 0 means either the end of
  // the list or a truncated entry; callers can't tell which.
  if (pos >= end || end - pos < 2) return 0;
  size_t tlen = get_u16(p + pos);
  // pos counts from the first byte of the packet, so the caller must start beyond the fixed header
  // and packet id. Topic "a/b" with options at pos 4 gives 4 + 2 + 3 + 1 = 10.
  size_t next = pos + 2 + tlen + (with_options ? 1 : 0);
  if (next > end) return 0;
  *topic = cx_str_n((const char *) p + pos + 2, tlen);
  if (with_options && qos != nullptr) *qos = p[next - 1];
  return next;
}

// The filters of a SUBSCRIBE or UNSUBSCRIBE whose packet identifier ends
// at p. Entries the list cannot hold are the application's to judge.
int check_filters(const cx_mqtt_message *m, const uint8_t *p, const uint8_t *end, uint8_t version) {
  if (version == 5) {
    uint32_t plen;
    int used = read_varint(p, end, &plen);
    if (used <= 0 || plen > (size_t) (end - p - used)) return MQTT_OK;
    p += used + plen;
  }
  cx_str topic;
  size_t pos = (size_t) (p - (const uint8_t *) m->dgram.ptr);
  while ((pos = next_entry(m, &topic, nullptr, pos, m->cmd == CX_MQTT_CMD_SUBSCRIBE)) != 0) {
    if (!topic_ok(topic)) return MQTT_MALFORMED;
  }
  return MQTT_OK;
}

void mqtt_cb(cx_connection *c, int ev, void *, void *) {
  if (ev != CX_EV_READ) return;
  for (;;) {
    cx_mqtt_message mm;
    int rc = cx_mqtt_parse(c->recv.buf, c->recv.len, conn_version(c), &mm);
    if (rc == MQTT_MALFORMED) {
      CX_ERROR(("%lu MQTT malformed message", c->id));
      c->is_closing = 1;
      break;
    }
    if (rc == MQTT_INCOMPLETE) break;
    // Lengths only, here and below: payloads may hold secrets.
    CX_VERBOSE(("%p MQTT CMD %d len %d", c->fd, mm.cmd, (int) mm.dgram.len));
    if (mm.cmd == CX_MQTT_CMD_CONNACK) {
      uint8_t code = mm.ack;
      cx_call(c, CX_EV_MQTT_OPEN, &code);
      if (code == 0) {
        CX_DEBUG(("%lu Connected", c->id));
      } else {
        CX_ERROR(("%lu MQTT auth failed, code %d", c->id, code));
        c->is_closing = 1;
      }
    } else if (mm.cmd == CX_MQTT_CMD_PUBLISH) {
      CX_DEBUG(("%lu [%M] -> %d bytes", c->id, cx_print_visible, (int) mm.topic.len, mm.topic.ptr,
                (int) mm.data.len));
      if (mm.qos > 0) {  // QoS 2 too: no PUBREC/PUBREL/PUBCOMP exchange
        cx_mqtt_send_header(c, CX_MQTT_CMD_PUBACK, 0, 2);
        send_u16(c, mm.id);
      }
      cx_call(c, CX_EV_MQTT_MSG, &mm);
    }
    cx_call(c, CX_EV_MQTT_CMD, &mm);
    cx_iobuf_del(&c->recv, 0, mm.dgram.len);
  }
}

}  // namespace

extern "C" void cx_mqtt_send_header(cx_connection *c, uint8_t cmd, uint8_t flags,
                                    uint32_t len) {
  uint8_t buf[5];
  size_t n = 0;
  buf[n++] = (uint8_t) (cmd << 4 | flags);
  // Limits the length to 28 bits, so the loop writes at most four bytes and buf cannot overflow.
  len &= kMaxRemaining;
  // The body runs at least once because a zero length still needs its byte. 321 is written as 0xC1
  // 0x02.
  do {
    uint8_t b = (uint8_t) (len & 0x7F);
    len >>= 7;
    buf[n++] = (uint8_t) (len > 0 ? b | 0x80 : b);
  } while (len > 0);
  cx_send(c, buf, n);
}

extern "C" void cx_mqtt_login(cx_connection *c, const cx_mqtt_opts *opts) {
  static const cx_mqtt_opts none = {};
  if (opts == nullptr) opts = &none;
  uint8_t version = opts->version == 0 ? 4 : opts->version;
  // Set before anything is sent; later publishes, subscribes and the parser take the version from
  // here.
  c->pfn_data = (void *) (uintptr_t) version;

  // Declared outside the block below because cid refers to it until the packet is written. Ten
  // random bytes make 20 hex digits plus the NUL.
  char random_id[21];
  cx_str cid = opts->client_id;
  if (cid.len == 0) {
    unsigned char rnd[10];
    cx_random(rnd, sizeof(rnd));
    cid = cx_str_n(cx_hex(rnd, sizeof(rnd), random_id), 20);
  }
  bool will = opts->will_topic.len > 0 && opts->will_message.len > 0;
  bool user = opts->user.len > 0, pass = opts->pass.len > 0;
  // Checked before the first byte is queued, so an oversized field never leaves half a CONNECT in
  // the stream.
  for (cx_str s : {cid, opts->user, opts->pass, opts->will_topic, opts->will_message}) {
    if (s.len > kMaxString) {
      cx_error(c, "MQTT CONNECT field too long");
      return;
    }
  }

  uint8_t flags = 0;
  if (user) flags |= 0x80;
  if (pass) flags |= 0x40;
  // Brokers drop a CONNECT with will QoS or retain but no will.
  if (will) {
    // The mask confines the will QoS to its two bits: QoS 1 gives 0x04 | 0x08 = 0x0C.
    flags |= (uint8_t) (0x04 | ((opts->will_qos << 3) & 0x18));
    if (opts->will_retain) flags |= 0x20;
  }
  if (opts->clean) flags |= 0x02;

  // 12 is the protocol name with its prefix (6), version (1), flags (1), keepalive (2) and the
  // client id prefix (2). The total must match the sends below byte for byte, or the peer loses
  // packet boundaries.
  size_t len = 12 + cid.len;
  if (user) len += 2 + opts->user.len;
  if (pass) len += 2 + opts->pass.len;
  if (will) len += 4 + opts->will_topic.len + opts->will_message.len;
  // Version 5 adds an empty property list, one zero byte, to the CONNECT and another to the will.
  if (version == 5) len += will ? 2 : 1;
  if (!reserve(c, len)) return;

  cx_mqtt_send_header(c, CX_MQTT_CMD_CONNECT, 0, (uint32_t) len);
  send_str(c, cx_str_s("MQTT"));
  send_byte(c, version);
  send_byte(c, flags);
  send_u16(c, opts->keepalive);
  if (version == 5) send_byte(c, 0);
  send_str(c, cid);
  // The fields carry no tags; the receiver relies on the flags and this fixed order: client id,
  // will, user, password.
  if (will) {
    if (version == 5) send_byte(c, 0);
    send_str(c, opts->will_topic);
    send_str(c, opts->will_message);
  }
  if (user) send_str(c, opts->user);
  if (pass) send_str(c, opts->pass);
}

extern "C" cx_connection *cx_mqtt_connect(cx_mgr *mgr, const char *url,
                                          const cx_mqtt_opts *opts, cx_event_handler_t fn,
                                          void *fn_data) {
  cx_connection *c = cx_connect(mgr, url, fn, fn_data);
  if (c != nullptr) {
    // CONNECT is queued at once. The broker's answer arrives later as CX_EV_MQTT_OPEN, where code
    // 0 means accepted.
    cx_mqtt_login(c, opts);
    c->pfn = mqtt_cb;
  }
  return c;
}

extern "C" cx_connection *cx_mqtt_listen(cx_mgr *mgr, const char *url, cx_event_handler_t fn,
                                         void *fn_data) {
  cx_connection *c = cx_listen(mgr, url, fn, fn_data);
  if (c != nullptr) c->pfn = mqtt_cb;  // accepted connections inherit it
  return c;
}

extern "C" void cx_mqtt_pub(cx_connection *c, cx_str topic, cx_str data, int qos, bool retain) {
  CX_DEBUG(("%lu [%.*s] -> %d bytes", c->id, (int) topic.len, topic.ptr, (int) data.len));
  size_t len = 2 + topic.len + data.len + (qos > 0 ? 2 : 0) + (is_v5(c) ? 1 : 0);
  // The second limit matters because cx_mqtt_send_header would silently mask a larger length.
  if (topic.len > kMaxString || len > kMaxRemaining) {
    CX_ERROR(("%lu MQTT packet too long", c->id));
    return;
  }
  if (!reserve(c, len)) return;
  cx_mqtt_send_header(c, CX_MQTT_CMD_PUBLISH, (uint8_t) ((qos & 3) << 1 | (retain ? 1 : 0)),
                      (uint32_t) len);
  send_str(c, topic);
  // Taken only after reserve succeeded, so a dropped packet uses up no id.
  if (qos > 0) send_u16(c, next_id(c->mgr));
  if (is_v5(c)) send_byte(c, 0);
  send_bytes(c, data);
}

extern "C" void cx_mqtt_sub(cx_connection *c, cx_str topic, int qos) {
  // 5 covers the packet id (2), the topic's length prefix (2) and the options byte (1).
  size_t len = topic.len + 5 + (is_v5(c) ? 1 : 0);
  if (topic.len > kMaxString) {
    CX_ERROR(("%lu MQTT packet too long", c->id));
    return;
  }
  if (!reserve(c, len)) return;
  // The protocol fixes the flag bits of SUBSCRIBE at 2; other values are a protocol error.
  cx_mqtt_send_header(c, CX_MQTT_CMD_SUBSCRIBE, 2, (uint32_t) len);
  send_u16(c, next_id(c->mgr));
  if (is_v5(c)) send_byte(c, 0);
  send_str(c, topic);
  send_byte(c, (uint8_t) (qos & 3));
}

extern "C" void cx_mqtt_ping(cx_connection *c) {
  cx_mqtt_send_header(c, CX_MQTT_CMD_PINGREQ, 0, 0);
}

extern "C" void cx_mqtt_pong(cx_connection *c) {
  cx_mqtt_send_header(c, CX_MQTT_CMD_PINGRESP, 0, 0);
}

extern "C" void cx_mqtt_disconnect(cx_connection *c) {
  // Only sends the packet; is_closing is left for the caller to set.
  cx_mqtt_send_header(c, CX_MQTT_CMD_DISCONNECT, 0, 0);
}

extern "C" int cx_mqtt_parse(const uint8_t *buf, size_t len, uint8_t version,
                             cx_mqtt_message *m) {
  memset(m, 0, sizeof(*m));
  m->dgram.ptr = (const char *) buf;
  if (len < 2) return MQTT_INCOMPLETE;
  m->cmd = buf[0] >> 4;
  m->qos = (buf[0] >> 1) & 3;
  uint32_t n;
  int used = read_varint(buf + 1, buf + len, &n);
  if (used < 0) return MQTT_MALFORMED;
  size_t hdr = 1 + (size_t) used;
  if (used == 0 || n > len - hdr) return MQTT_INCOMPLETE;
  m->dgram.len = hdr + n;
  const uint8_t *p = buf + hdr, *end = p + n;
  if (m->cmd == CX_MQTT_CMD_CONNACK) {
    if (n < 2) return MQTT_MALFORMED;
    m->ack = p[1];
  } else if (m->cmd >= CX_MQTT_CMD_PUBACK && m->cmd <= CX_MQTT_CMD_UNSUBACK) {
    if (n < 2) return MQTT_MALFORMED;
    m->id = get_u16(p);
    if (m->cmd == CX_MQTT_CMD_SUBSCRIBE || m->cmd == CX_MQTT_CMD_UNSUBSCRIBE) {
      return check_filters(m, p + 2, end, version);
    }
  } else if (m->cmd == CX_MQTT_CMD_PUBLISH) {
    return parse_publish(p, end, version, m);
  }
  return MQTT_OK;
}

extern "C" size_t cx_mqtt_next_sub(const cx_mqtt_message *msg, cx_str *topic, uint8_t *qos,
                                   size_t pos) {
  return next_entry(msg, topic, qos, pos, true);
}

extern "C" size_t cx_mqtt_next_unsub(const cx_mqtt_message *msg, cx_str *topic, size_t pos) {
  return next_entry(msg, topic, nullptr, pos, false);
}
