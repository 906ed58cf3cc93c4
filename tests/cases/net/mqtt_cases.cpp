// The MQTT packet parser and the SUBSCRIBE and UNSUBSCRIBE lists.
#include "cases.h"
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "mqtt_packets.h"

namespace {

using namespace mqtt_msg;
using Strings = std::vector<std::string>;

// One row of the parser table. The bytes are a std::string because packets contain zeros, and the
// same bytes may be valid or not depending on version. The expected fields are compared only for
// MQTT_OK.
struct ParseCase {
  const char *name;
  std::string bytes;
  uint8_t version;
  int rc;
  std::string fields;  // "cmd qos id ack [topic] [data] len" when rc is OK
};

// Joins the parsed message into one line, so that a mismatch shows every compared field at once.
// to_string prints small integer fields as numbers rather than characters. The last number is the
// length of the whole packet, header included: 4 for a CONNACK with 2 body bytes.
std::string fields(const cx_mqtt_message &m) {
  return std::to_string(m.cmd) + " " + std::to_string(m.qos) + " " + std::to_string(m.id) +
         " " + std::to_string(m.ack) + " [" + str(m.topic) + "] [" + str(m.data) + "] " +
         std::to_string(m.dgram.len);
}

void MqttParse_Table() {
  // 130 is the smallest round size above 127, so the property length needs two bytes: 0x82 0x01 is
  // 2 + 1 * 128. The body is then 3 topic bytes, 2 of identifier, 2 + 130 of properties and 7 of
  // payload, 144 in all; with the type byte and two length bytes the packet has 147.
  std::string props130(130, '\x26');  // user properties take room in MQTT 5
  // Input that may still be completed is MQTT_INCOMPLETE; input that more bytes cannot repair is
  // MQTT_MALFORMED. Three length bytes that all ask for another are incomplete, but a fourth that
  // does so is malformed. The version decides how a PUBLISH body is read: under 4, the empty
  // property length of an MQTT 5 packet becomes the first payload byte. Identifiers are
  // big-endian, so 0x12 0x34 is 4660.
  const ParseCase cases[] = {
      {"empty", "", 4, MQTT_INCOMPLETE, ""},
      {"one byte", B("\x20"), 4, MQTT_INCOMPLETE, ""},
      {"connack", B("\x20\x02\x00\x05"), 4, MQTT_OK, "2 0 0 5 [] [] 4"},
      {"connack 5 with properties", B("\x20\x03\x00\x87\x00"), 5, MQTT_OK, "2 0 0 135 [] [] 5"},
      {"connack too short", B("\x20\x01\x00"), 4, MQTT_MALFORMED, ""},
      {"puback", B("\x40\x02\x00\x07"), 4, MQTT_OK, "4 0 7 0 [] [] 4"},
      {"suback", B("\x90\x03\x12\x34\x01"), 4, MQTT_OK, "9 0 4660 0 [] [] 5"},
      {"unsuback too short", B("\xb0\x01\x00"), 4, MQTT_MALFORMED, ""},
      {"pingresp", B("\xd0\x00"), 4, MQTT_OK, "13 0 0 0 [] [] 2"},
      {"publish qos0 empty payload", B("\x30\x05\x00\x03" "a/b"), 4, MQTT_OK,
       "3 0 0 0 [a/b] [] 7"},
      {"publish qos1", B("\x32\x09\x00\x03" "a/b" "\x00\x07" "hi"), 4, MQTT_OK,
       "3 1 7 0 [a/b] [hi] 11"},
      {"publish 5 with properties", B("\x30\x0a\x00\x03" "a/b" "\x02\x01\x01" "hi"), 5, MQTT_OK,
       "3 0 0 0 [a/b] [hi] 12"},
      {"publish 5 as read by 3.1.1", B("\x30\x08\x00\x03" "a/b" "\x00" "hi"), 4, MQTT_OK,
       std::string("3 0 0 0 [a/b] [") + '\0' + "hi] 10"},
      {"publish 5, property length of two bytes",
       publish("t", "payload", 1, 9, B("\x82\x01") + props130, true), 5, MQTT_OK,
       "3 1 9 0 [t] [payload] 147"},
      {"remaining length 321", publish("t", std::string(318, 'x')), 4, MQTT_OK,
       "3 0 0 0 [t] [" + std::string(318, 'x') + "] 324"},
      {"topic beyond the packet", B("\x30\x03\x00\x05" "a"), 4, MQTT_MALFORMED, ""},
      {"topic length cut", B("\x30\x01\x00"), 4, MQTT_MALFORMED, ""},
      {"qos1 without identifier", B("\x32\x05\x00\x03" "a/b"), 4, MQTT_MALFORMED, ""},
      {"5 without property length", B("\x30\x05\x00\x03" "a/b"), 5, MQTT_MALFORMED, ""},
      {"5 properties beyond the packet", B("\x30\x07\x00\x03" "a/b" "\x05" "x"), 5,
       MQTT_MALFORMED, ""},
      {"5 property length cut", B("\x30\x06\x00\x03" "a/b" "\x80"), 5, MQTT_MALFORMED, ""},
      {"fourth length byte continues", B("\x30\xff\xff\xff\xff\x01"), 4, MQTT_MALFORMED, ""},
      {"length bytes end early", B("\x30\xff\xff\xff"), 4, MQTT_INCOMPLETE, ""},
      {"length byte missing", B("\x30\x80"), 4, MQTT_INCOMPLETE, ""},
      {"body short", B("\x30\x05\x00\x03" "a/"), 4, MQTT_INCOMPLETE, ""},
      // Topics and filters are well-formed UTF-8 without U+0000.
      {"publish topic in UTF-8", B("\x30\x08\x00\x06" "\xc3\xbc/\xe2\x82\xac"), 4, MQTT_OK,
       "3 0 0 0 [\xc3\xbc/\xe2\x82\xac] [] 10"},
      {"publish topic with a NUL", B("\x30\x05\x00\x03" "a\0b"), 4, MQTT_MALFORMED, ""},
      {"publish topic not UTF-8", B("\x30\x05\x00\x03" "a\xff" "b"), 4, MQTT_MALFORMED, ""},
      {"publish topic with a surrogate", B("\x30\x05\x00\x03" "\xed\xa0\x80"), 4,
       MQTT_MALFORMED, ""},
      {"subscribe", B("\x82\x0e\x00\x0a" "\x00\x03" "a/b" "\x01" "\x00\x03" "c/#" "\x02"), 4,
       MQTT_OK, "8 1 10 0 [] [] 16"},
      {"subscribe, NUL in the second filter",
       B("\x82\x0e\x00\x0a" "\x00\x03" "a/b" "\x01" "\x00\x03" "c\0d" "\x02"), 4, MQTT_MALFORMED,
       ""},
      {"subscribe, filter not UTF-8",
       B("\x82\x0e\x00\x0a" "\x00\x03" "a/b" "\x01" "\x00\x03" "c\xc0" "d" "\x02"), 4,
       MQTT_MALFORMED, ""},
      {"subscribe 5", B("\x82\x09\x00\x0a" "\x00" "\x00\x03" "a/b" "\x01"), 5, MQTT_OK,
       "8 1 10 0 [] [] 11"},
      {"subscribe 5, filter not UTF-8", B("\x82\x09\x00\x0a" "\x00" "\x00\x03" "a\xff" "b" "\x01"),
       5, MQTT_MALFORMED, ""},
      {"unsubscribe", B("\xa2\x07\x00\x0b" "\x00\x03" "a/b"), 4, MQTT_OK, "10 1 11 0 [] [] 9"},
      {"unsubscribe, filter not UTF-8", B("\xa2\x07\x00\x0b" "\x00\x03" "a\xe2" "b"), 4,
       MQTT_MALFORMED, ""},
  };
  for (const ParseCase &tc : cases) {
    CASE_TRACE(tc.name);
    cx_mqtt_message m;
    // With every byte set beforehand, a field the parser forgets to clear shows up as a wrong
    // number, or as a topic with a wild pointer.
    memset(&m, 0xAB, sizeof(m));  // everything must be cleared
    CASE_EQ(cx_mqtt_parse((const uint8_t *) tc.bytes.data(), tc.bytes.size(), tc.version, &m), tc.rc);
    // The message points into the input instead of holding a copy, and this is required for failed
    // parses as well. The input must therefore outlive the message.
    CASE_EQ((const void *) m.dgram.ptr, (const void *) tc.bytes.data());
    if (tc.rc == MQTT_OK) {
      CASE_EQ(fields(m), tc.fields);
    } else if (tc.rc == MQTT_INCOMPLETE) {
      // A length of 0 tells the caller that no whole packet is there yet. For malformed packets
      // the length is left unchecked.
      CASE_EQ(m.dgram.len, 0u);
    }
  }
}

void MqttTopics_SubscribeAndUnsubscribeLists() {
  // The parser accepts all these packets, including those whose last entry is cut off. It is the
  // iteration that stops there, keeping the entries already read.
  const struct {
    const char *name;
    std::string bytes;
    bool sub;
    Strings topics;  // "topic/qos"
  } cases[] = {
      {"two subscriptions",
       B("\x82\x0e\x00\x0a" "\x00\x03" "a/b" "\x01" "\x00\x03" "c/#" "\x02"), true,
       {"a/b/1", "c/#/2"}},
      {"two unsubscriptions", B("\xa2\x0c\x00\x0b" "\x00\x03" "a/b" "\x00\x03" "c/d"), false,
       {"a/b", "c/d"}},
      {"second entry beyond the packet",
       B("\x82\x0c\x00\x0a" "\x00\x03" "a/b" "\x01" "\x00\x05" "ab"), true, {"a/b/1"}},
      {"options byte missing", B("\x82\x07\x00\x0a" "\x00\x03" "a/b"), true, {}},
      {"length cut", B("\xa2\x03\x00\x0a" "\x00"), false, {}},
      {"no entries", B("\xa2\x02\x00\x0a"), false, {}},
  };
  for (const auto &tc : cases) {
    CASE_TRACE(tc.name);
    cx_mqtt_message m;
    if (!CASE_EQ(cx_mqtt_parse((const uint8_t *) tc.bytes.data(), tc.bytes.size(), 4, &m), MQTT_OK)) return;
    Strings got;
    cx_str topic;
    uint8_t qos;
    // The first entry starts at 4: one type byte, one remaining length byte and two identifier
    // bytes. This holds only for packets with a one-byte length and, as parsed here, without
    // properties.
    for (size_t pos = 4;;) {
      // Each call returns the position of the following entry, to be passed to the next call, or 0
      // when no complete entry is left. On 0 the loop ends before topic is used.
      pos = tc.sub ? cx_mqtt_next_sub(&m, &topic, &qos, pos) : cx_mqtt_next_unsub(&m, &topic, pos);
      if (pos == 0) break;
      // Only the SUBSCRIBE variant fills qos; for UNSUBSCRIBE it stays unset and must not be read.
      got.push_back(str(topic) + (tc.sub ? "/" + std::to_string(qos) : ""));
      // No list here has more than two entries, so this bound ends the loop if the position ever
      // stops advancing.
      if (!CASE_TRUE(got.size() < 10u)) return;
    }
    CASE_EQ(got, tc.topics);
  }
  // A null qos pointer is fine; positions outside the packet give 0.
  std::string two = cases[0].bytes;
  cx_mqtt_message m;
  cx_mqtt_parse((const uint8_t *) two.data(), two.size(), 4, &m);
  cx_str topic;
  // The next position is 4 + 2 length bytes + 3 for "a/b" + 1 options byte = 10.
  CASE_EQ(cx_mqtt_next_sub(&m, &topic, nullptr, 4), 10u);
  CASE_EQ(str(topic), "a/b");
  // The position just past the last byte is already outside, as is one far beyond it.
  CASE_EQ(cx_mqtt_next_sub(&m, &topic, nullptr, two.size()), 0u);
  CASE_EQ(cx_mqtt_next_sub(&m, &topic, nullptr, 1000), 0u);
}

}  // namespace

VC_GROUP(mqtt_cases,
         {"MqttParse", "Table", MqttParse_Table},
         {"MqttTopics", "SubscribeAndUnsubscribeLists", MqttTopics_SubscribeAndUnsubscribeLists});
