// MQTT: the packet parser over arbitrary bytes in both versions, and the
// protocol handler fed arbitrary reads, as a client that has sent its
// CONNECT or as an accepted connection whose handler answers like a small
// broker (topic lists walked, messages published back). Input: an option
// byte, a byte seeding how the rest is cut into reads, then the peer's
// bytes.
#include <string.h>

#include "cx.h"
#include "fuzz_input.h"
#include "fuzz_net.h"

namespace {

enum : uint8_t {
  kClient = 1,  // a client after cx_mqtt_login; otherwise accepted
  kV5 = 2,      // the client speaks version 5
  kBroker = 4,  // answer CONNECT, SUBSCRIBE, UNSUBSCRIBE, PINGREQ, PUBLISH
};

bool in_dgram(const cx_mqtt_message *m, cx_str v) {
  return v.len == 0 || vf::inside(v.ptr, v.len, m->dgram.ptr, m->dgram.len);
}

// Parsed views stay inside the packet, and the packet inside the bytes.
void check_parse(const uint8_t *buf, size_t len, uint8_t version) {
  cx_mqtt_message m;
  int rc = cx_mqtt_parse(buf, len, version, &m);
  VF_CHECK(rc == MQTT_OK || rc == MQTT_INCOMPLETE || rc == MQTT_MALFORMED);
  if (rc != MQTT_OK) return;
  VF_CHECK(m.dgram.ptr == reinterpret_cast<const char *>(buf) && m.dgram.len >= 2 && m.dgram.len <= len);
  VF_CHECK(in_dgram(&m, m.topic) && in_dgram(&m, m.data));
}

// Offset of the first topic-list entry: fixed header, packet identifier.
size_t first_entry(const cx_mqtt_message *m) {
  size_t h = 1;
  while (h < m->dgram.len && h < 5 && (m->dgram.ptr[h] & 0x80)) h++;
  return h + 1 + 2;
}

void walk_topics(cx_connection *c, const cx_mqtt_message *m, bool sub) {
  size_t pos = first_entry(m), next;
  cx_str topic;
  uint8_t qos = 0;
  int n = 0;
  while ((next = sub ? cx_mqtt_next_sub(m, &topic, &qos, pos) : cx_mqtt_next_unsub(m, &topic, pos)) > 0) {
    VF_CHECK(next > pos && next <= m->dgram.len && in_dgram(m, topic));
    pos = next;
    n++;
  }
  cx_mqtt_send_header(c, sub ? CX_MQTT_CMD_SUBACK : CX_MQTT_CMD_UNSUBACK, 0, (uint32_t) (2 + (sub ? n : 0)));
  uint8_t id[2] = {(uint8_t) (m->id >> 8), (uint8_t) m->id};
  cx_send(c, id, 2);
  for (int i = 0; sub && i < n; i++) cx_send(c, &qos, 1);
}

void handler(cx_connection *c, int ev, void *ev_data, void *fn_data) {
  uint8_t opt = *static_cast<uint8_t *>(fn_data);
  if (ev != CX_EV_MQTT_CMD && ev != CX_EV_MQTT_MSG) return;
  cx_mqtt_message *m = static_cast<cx_mqtt_message *>(ev_data);
  VF_CHECK(reinterpret_cast<const unsigned char *>(m->dgram.ptr) == c->recv.buf);
  VF_CHECK(vf::in_recv(c, m->dgram) && in_dgram(m, m->topic) && in_dgram(m, m->data));
  if (ev != CX_EV_MQTT_CMD || !(opt & kBroker)) return;
  switch (m->cmd) {
    case CX_MQTT_CMD_CONNECT: {
      static const uint8_t ack[2] = {0, 0};
      cx_mqtt_send_header(c, CX_MQTT_CMD_CONNACK, 0, 2);
      cx_send(c, ack, sizeof(ack));
      break;
    }
    case CX_MQTT_CMD_SUBSCRIBE:
      walk_topics(c, m, true);
      break;
    case CX_MQTT_CMD_UNSUBSCRIBE:
      walk_topics(c, m, false);
      break;
    case CX_MQTT_CMD_PINGREQ:
      cx_mqtt_pong(c);
      break;
    case CX_MQTT_CMD_PUBLISH:
      cx_mqtt_pub(c, m->topic, m->data, m->qos, false);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const cx_event_handler_t mqtt = vf::protocol_handler(cx_mqtt_listen, "mqtt://127.0.0.1:0");
  vf::Input in(data, size);
  uint8_t opt = in.byte();
  uint8_t seed = in.byte();
  std::string_view stream = in.rest();
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(stream.data());
  check_parse(bytes, stream.size(), 4);
  check_parse(bytes, stream.size(), 5);

  cx_connection *c = vf::fake_conn(vf::fuzz_mgr(), handler, &opt, mqtt);
  if (opt & kClient) {
    cx_mqtt_opts o;
    memset(&o, 0, sizeof(o));
    o.client_id = cx_str_s("fuzz");
    o.version = (opt & kV5) ? 5 : 4;
    c->is_client = 1;
    cx_mqtt_login(c, &o);
  } else {
    c->is_accepted = 1;
  }
  vf::drain(c);
  vf::Pieces pieces(stream, seed);
  vf::feed_all(c, &pieces);
  vf::close_conn(c);
  return 0;
}
