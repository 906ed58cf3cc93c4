// MQTT packets byte for byte: what the sending calls queue, what the parser
// makes of good, short and malformed input, what the protocol handler raises
// for bytes arriving in any cut, topic lists, identifiers, and a client and
// a server of the same manager talking over loopback.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cx.h"
#include "event_recorder.h"
#include "../cases/net/mqtt_packets.h"
#include "cases_gtest.h"

namespace {

using vt::LogCapture;
using Strings = std::vector<std::string>;

using namespace mqtt_msg;

// A connection of the manager driven by hand: bytes are appended to recv and
// announced as READ, and what it queues is read back from its send buffer.
class Mqtt : public vt::NetTest {
 protected:
  Mqtt() {
    consume = false;  // the protocol handler consumes what it parses
    // Port 0 lets the system pick a free one. Most tests need the listener just for the protocol
    // handler it carries; the loopback test also connects to it.
    lsn = cx_mqtt_listen(&mgr, "tcp://127.0.0.1:0", handler, this);
    // The default callback only records. A test that has to answer packets replaces it and calls
    // record() itself.
    on = [this](cx_connection *c, int ev, void *data) { record(c, ev, data); };
  }
  ~Mqtt() override {
    for (int fd : fds) close(fd);
  }

  // A connection speaking MQTT of the given version (0: as accepted).
  cx_connection *conn(uint8_t version = 0) {
    int fd = mkpipe(false);
    EXPECT_GE(fd, 0);
    fds.push_back(fd);
    cx_connection *c = mgr.conns;  // wrapped pipes go to the head
    // Borrowing the listener's protocol handler makes the wrapped pipe parse MQTT as an accepted
    // connection would.
    c->pfn = lsn->pfn;
    // The protocol version lives in the handler's data pointer as a plain number, not as an
    // address; the login tests read it back the same way.
    c->pfn_data = (void *) (uintptr_t) version;
    return c;
  }

  // Appends behind whatever an earlier call left unparsed, then raises READ directly without a
  // poll, so the events are already in mq when this returns.
  void feed(cx_connection *c, const std::string &bytes) {
    cx_iobuf_add(&c->recv, c->recv.len, bytes.data(), bytes.size(), CX_IO_SIZE);
    cx_str s = V(bytes);
    cx_call(c, CX_EV_READ, &s);
  }

  // Takes the queued bytes and empties the buffer, so the next call returns just what was queued
  // since. Tests rely on this to reuse one connection for many cases.
  static std::string sent(cx_connection *c) {
    std::string s((const char *) c->send.buf, c->send.len);
    cx_iobuf_del(&c->send, 0, c->send.len);
    return s;
  }

  // Turns the three MQTT events into text lines in order of arrival and ignores the rest. Copying
  // into strings at once matters because the handler removes the packet from recv afterwards.
  void record(cx_connection *c, int ev, void *data) {
    if (ev == CX_EV_MQTT_OPEN) {
      mq.push_back("open " + std::to_string(*(uint8_t *) data));
    } else if (ev == CX_EV_MQTT_MSG) {
      auto *m = (cx_mqtt_message *) data;
      // The send queue is noted at the moment of the event. That is how a test can tell that the
      // PUBACK was queued before the message was raised.
      mq.push_back("msg " + str(m->topic) + " [" + str(m->data) + "] q" + std::to_string(m->qos) +
                   " id " + std::to_string(m->id) + " acked [" + sent_so_far(c) + "]");
    } else if (ev == CX_EV_MQTT_CMD) {
      auto *m = (cx_mqtt_message *) data;
      mq.push_back("cmd " + std::to_string(m->cmd) + " len " + std::to_string(m->dgram.len));
    }
  }
  // Shows the queue as hex without draining it, unlike sent(). A PUBACK for identifier 7 reads
  // "40020007".
  static std::string sent_so_far(cx_connection *c) {
    std::string hex;
    char b[4];
    for (size_t i = 0; i < c->send.len; i++) hex += cx_hex(&c->send.buf[i], 1, b);
    return hex;
  }

  cx_connection *lsn;
  // Event lines in the order raised. It grows over the whole test unless cleared.
  Strings mq;
  std::vector<int> fds;
};

// ---- What the sending calls queue -------------------------------------------

// Every field of CONNECT given.
cx_mqtt_opts full_login() {
  // The fields point at string literals, so returning the struct by value leaves nothing dangling.
  // Version, QoS, keepalive and flags stay zero for the caller to set.
  cx_mqtt_opts o = {};
  o.client_id = cx_str_s("dev1");
  o.user = cx_str_s("u");
  o.pass = cx_str_s("pw");
  o.will_topic = cx_str_s("w/t");
  o.will_message = cx_str_s("bye");
  return o;
}

struct SendCase {
  const char *name;
  // Version the connection starts with. The CONNECT rows leave it 0, since there the version comes
  // from the login options.
  uint8_t version;
  std::function<void(cx_connection *)> send;
  std::string bytes;
};

TEST_F(Mqtt, SendingCallsQueueExactPackets) {
  // In the first row the remaining length 9 is 2 + 3 for the topic, 2 for the identifier and 2 for
  // the payload. Version 5 adds a property length byte, hence 0x0a in the QoS 2 row. Subscribing
  // with QoS 6 puts 2 in the options byte, its low two bits.
  const SendCase cases[] = {
      {"publish qos1 3.1.1", 0,
       [](cx_connection *c) { cx_mqtt_pub(c, cx_str_s("a/b"), cx_str_s("hi"), 1, false); },
       B("\x32\x09\x00\x03" "a/b" "\x00\x07" "hi")},
      {"publish qos0 retain 5", 5,
       [](cx_connection *c) { cx_mqtt_pub(c, cx_str_s("a/b"), cx_str_s("hi"), 0, true); },
       B("\x31\x08\x00\x03" "a/b" "\x00" "hi")},
      {"publish qos2 5", 5,
       [](cx_connection *c) { cx_mqtt_pub(c, cx_str_s("a/b"), cx_str_s("hi"), 2, false); },
       B("\x34\x0a\x00\x03" "a/b" "\x00\x07\x00" "hi")},
      {"publish empty payload", 4,
       [](cx_connection *c) { cx_mqtt_pub(c, cx_str_s("a/b"), cx_str_n(nullptr, 0), 0, false); },
       B("\x30\x05\x00\x03" "a/b")},
      {"subscribe 3.1.1", 0, [](cx_connection *c) { cx_mqtt_sub(c, cx_str_s("t/#"), 1); },
       B("\x82\x08\x00\x07\x00\x03" "t/#" "\x01")},
      {"subscribe 5", 5, [](cx_connection *c) { cx_mqtt_sub(c, cx_str_s("t/#"), 6); },
       B("\x82\x09\x00\x07\x00\x00\x03" "t/#" "\x02")},
      {"ping", 0, cx_mqtt_ping, B("\xc0\x00")},
      {"pong", 0, cx_mqtt_pong, B("\xd0\x00")},
      {"disconnect", 5, cx_mqtt_disconnect, B("\xe0\x00")},
      {"connect with user, password and will, 3.1.1", 0,
       [](cx_connection *c) {
         // Expected flags 0xec are user 0x80, password 0x40, will retain 0x20, will QoS 1 as 0x08
         // and will 0x04. The version left at 0 goes out as 4.
         cx_mqtt_opts o = full_login();
         o.will_qos = 1;
         o.will_retain = true;
         cx_mqtt_login(c, &o);
       },
       B("\x10\x21\x00\x04" "MQTT" "\x04\xec\x00\x00"
         "\x00\x04" "dev1" "\x00\x03" "w/t" "\x00\x03" "bye" "\x00\x01" "u" "\x00\x02" "pw")},
      {"connect with user, password and will, 5", 0,
       [](cx_connection *c) {
         // Flags 0xd6 are user 0x80, password 0x40, will QoS 2 as 0x10, will 0x04 and clean 0x02.
         // The length is two more than for 3.1.1: one empty property list for the packet and one
         // for the will.
         cx_mqtt_opts o = full_login();
         o.version = 5;
         o.will_qos = 2;
         o.keepalive = 0x1234;
         o.clean = true;
         cx_mqtt_login(c, &o);
       },
       B("\x10\x23\x00\x04" "MQTT" "\x05\xd6\x12\x34\x00"
         "\x00\x04" "dev1" "\x00" "\x00\x03" "w/t" "\x00\x03" "bye"
         "\x00\x01" "u" "\x00\x02" "pw")},
      // Will QoS and retain without a will make brokers drop the CONNECT.
      {"will options without a will", 0,
       [](cx_connection *c) {
         cx_mqtt_opts o = {};
         o.client_id = cx_str_s("x");
         o.will_qos = 1;
         o.will_retain = true;
         o.will_topic = cx_str_s("w/t");  // no message: no will
         o.clean = true;
         cx_mqtt_login(c, &o);
       },
       B("\x10\x0d\x00\x04" "MQTT" "\x04\x02\x00\x00\x00\x01" "x")},
  };
  for (const SendCase &tc : cases) {
    SCOPED_TRACE(tc.name);
    cx_connection *c = conn(tc.version);
    // The counter belongs to the manager and is advanced before use, so the first identifier is 7.
    // It is set again for each case because earlier cases move it on.
    mgr.mqtt_id = 6;
    tc.send(c);
    EXPECT_EQ(sent(c), tc.bytes);
  }
}

TEST_F(Mqtt, ConnectWithoutClientIdUsesRandomHex) {
  for (uint8_t version : {0, 5}) {
    SCOPED_TRACE(version);
    cx_connection *c = conn();
    cx_mqtt_opts o = {};
    o.version = version;
    o.keepalive = 60;
    o.clean = true;
    cx_mqtt_login(c, &o);
    // The head ends with the identifier's length, 0x14 = 20. Remaining length is 10 + 2 + 20 = 32
    // for 3.1.1 and one more for the property length in version 5.
    std::string head = version == 5 ? B("\x10\x21\x00\x04" "MQTT" "\x05\x02\x00\x3c\x00\x00\x14")
                                    : B("\x10\x20\x00\x04" "MQTT" "\x04\x02\x00\x3c\x00\x14");
    std::string pkt = sent(c);
    // Fatal on mismatch, because substr() below throws when the packet is shorter than the head.
    ASSERT_EQ(pkt.size(), head.size() + 20);
    EXPECT_EQ(pkt.substr(0, head.size()), head);
    std::string id = pkt.substr(head.size());
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // The login stores the version it used on the connection, with 0 turned into 4, so that later
    // packets are built and parsed to match.
    EXPECT_EQ((uintptr_t) c->pfn_data, version == 5 ? 5u : 4u);
    // A second login draws a fresh identifier.
    cx_mqtt_login(c, &o);
    EXPECT_NE(sent(c).substr(head.size()), id);
  }
}

TEST_F(Mqtt, RemainingLengthEncoding) {
  const struct {
    uint32_t len;
    std::string bytes;
  } cases[] = {
      {0, B("\x00")},
      {127, B("\x7f")},
      {128, B("\x80\x01")},
      {321, B("\xc1\x02")},
      {16383, B("\xff\x7f")},
      {16384, B("\x80\x80\x01")},
      {2097151, B("\xff\xff\x7f")},
      {2097152, B("\x80\x80\x80\x01")},
      {268435455, B("\xff\xff\xff\x7f")},
      {268435456 + 5, B("\x05")},  // beyond four bytes: cut to 28 bits
  };
  cx_connection *c = conn();
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.len);
    // Queues the header alone, so even the largest length needs no body in memory. Command 3 in
    // the high half and flags 3 in the low half make the first byte 0x33.
    cx_mqtt_send_header(c, CX_MQTT_CMD_PUBLISH, 3, tc.len);
    EXPECT_EQ(sent(c), "\x33" + tc.bytes);
  }
}

TEST_F(Mqtt, OversizedPacketsAreNotQueued) {
  cx_connection *c = conn();
  // One byte more than the two-byte length in front of a topic can express.
  std::string topic(65536, 't');
  LogCapture log("2");
  cx_mqtt_pub(c, V(topic), cx_str_s("x"), 1, false);
  cx_mqtt_sub(c, V(topic), 0);
  // The length check comes before any payload byte is read.
  cx_mqtt_pub(c, cx_str_s("t"), cx_str_n("x", 268435455 - 2), 0, false);
  // In the last call the topic takes 2 + 1 bytes, so a payload of 268435453 makes 268435456, one
  // above what four length bytes can hold.
  EXPECT_EQ(c->send.len, 0u);
  EXPECT_EQ(mgr.mqtt_id, 0);  // no identifier spent either
  EXPECT_NE(log.text().find("MQTT packet too long"), std::string::npos);
  // The largest payload that fits is accepted as far as the length goes.
  topic.resize(65535);
  cx_mqtt_sub(c, V(topic), 0);
  // The body is identifier 2, topic length 2, topic 65535 and options 1, which is 65540. That
  // takes three length bytes after the command byte, so the total is 4 + 65540.
  EXPECT_EQ(c->send.len, 2u + 2 + 65535 + 5);  // header of 3 bytes + 65540
}

TEST_F(Mqtt, IdentifiersWrapFrom65535ToOneAcrossConnections) {
  cx_connection *a = conn(), *b = conn(5);
  mgr.mqtt_id = 65534;
  cx_mqtt_pub(a, cx_str_s("t"), cx_str_s("1"), 1, false);  // 65535
  cx_mqtt_pub(b, cx_str_s("t"), cx_str_s("0"), 0, false);  // takes none
  cx_mqtt_sub(b, cx_str_s("t"), 0);                        // 1, never 0
  cx_mqtt_pub(a, cx_str_s("t"), cx_str_s("2"), 2, false);  // 2
  std::vector<int> ids;
  // All of a's packets are read before b's, so the expected list is 65535, 2, 1 and not the order
  // in which the identifiers were given out.
  for (cx_connection *c : {a, b}) {
    std::string out = sent(c);
    cx_mqtt_message m;
    for (size_t ofs = 0; ofs < out.size(); ofs += m.dgram.len) {
      // Steps through packets lying back to back. The check must be fatal: an incomplete packet
      // has length 0 and the loop would never advance. Version 5 is needed for b, whose packets
      // hold a property length byte.
      ASSERT_EQ(cx_mqtt_parse((const uint8_t *) out.data() + ofs, out.size() - ofs,
                              c == b ? 5 : 4, &m),
                MQTT_OK);
      if (m.cmd == CX_MQTT_CMD_PUBLISH && m.qos == 0) continue;
      ids.push_back(m.id);
    }
  }
  EXPECT_EQ(ids, (std::vector<int>{65535, 2, 1}));
  EXPECT_EQ(mgr.mqtt_id, 2);
}

// ---- Protocol handler -----------------------------------------------------------

TEST_F(Mqtt, QosPublishIsAcknowledgedBeforeItIsRaised) {
  cx_connection *c = conn();
  feed(c, publish("a/b", "hi", 1, 7));
  // One packet raises MSG first and then CMD. The length of 11 counts the two header bytes as
  // well.
  EXPECT_EQ(mq, (Strings{"msg a/b [hi] q1 id 7 acked [40020007]", "cmd 3 len 11"}));
  EXPECT_EQ(sent(c), B("\x40\x02\x00\x07"));
  EXPECT_EQ(c->recv.len, 0u);
  // QoS 2 gets the same PUBACK; QoS 0 and an empty payload get nothing.
  mq.clear();
  feed(c, publish("q", "", 2, 0x0102) + publish("z", ""));
  // Both packets came in one feed and nothing drained the queue between them, so the QoS 0 message
  // still shows the PUBACK of the first one, 258 being 0x0102.
  EXPECT_EQ(mq, (Strings{"msg q [] q2 id 258 acked [40020102]", "cmd 3 len 7",
                         "msg z [] q0 id 0 acked [40020102]", "cmd 3 len 5"}));
}

TEST_F(Mqtt, ConnackOpensOrCloses) {
  const struct {
    std::string bytes;
    uint8_t code;
    bool closing;
    const char *log;
  } cases[] = {
      {B("\x20\x02\x00\x00"), 0, false, " Connected"},
      {B("\x20\x02\x00\x05"), 5, true, " MQTT auth failed, code 5"},
      {B("\x20\x03\x00\x87\x00"), 0x87, true, " MQTT auth failed, code 135"},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.code);
    // All rows are read as version 5, which also covers a CONNACK of two bytes without a property
    // length.
    cx_connection *c = conn(5);
    LogCapture log("3");
    mq.clear();
    feed(c, tc.bytes);
    // OPEN is raised for a refusal too, with the code as its data, so a client learns the reason
    // before the connection goes.
    EXPECT_EQ(mq, (Strings{"open " + std::to_string(tc.code),
                           "cmd 2 len " + std::to_string(tc.bytes.size())}));
    EXPECT_EQ(c->is_closing, tc.closing);
    EXPECT_NE(log.text().find(std::to_string(c->id) + tc.log), std::string::npos) << log.text();
  }
}

TEST_F(Mqtt, MalformedPacketClosesWithoutEvents) {
  // The first input has a length that does not end within four bytes; the second is QoS 1 with no
  // room for an identifier.
  for (const std::string &bad : {B("\x30\xff\xff\xff\xff\x01"), B("\x32\x05\x00\x03" "a/b")}) {
    cx_connection *c = conn();
    LogCapture log("2");
    mq.clear();
    feed(c, bad);
    EXPECT_TRUE(mq.empty());
    EXPECT_TRUE(c->is_closing);
    EXPECT_NE(log.text().find(std::to_string(c->id) + " MQTT malformed message"),
              std::string::npos);
  }
  // Over a real poll cycle the connection is then gone.
  poll();
  // Closing is only a mark until a poll removes the connection. With both gone, the listener is
  // the head of the list again.
  EXPECT_EQ(mgr.conns, lsn);
}

TEST_F(Mqtt, OneAndAHalfPacketsWaitForTheRest) {
  cx_connection *c = conn();
  std::string second = publish("b", "second");
  // The four bytes are command, remaining length and topic length, so the cut falls just before
  // the topic itself.
  feed(c, publish("a", "first") + second.substr(0, 4));
  EXPECT_EQ(mq, (Strings{"msg a [first] q0 id 0 acked []", "cmd 3 len 10"}));
  // Only the finished packet was removed, and the start of the next one has moved to the front of
  // the buffer.
  EXPECT_EQ(str(cx_str_n((const char *) c->recv.buf, c->recv.len)), second.substr(0, 4));
  feed(c, second.substr(4));
  EXPECT_EQ(mq.size(), 4u);
  EXPECT_EQ(mq[2], "msg b [second] q0 id 0 acked []");
  EXPECT_EQ(c->recv.len, 0u);
}

// Every cut of a stream, and byte by byte, gives the events of the whole.
TEST_F(Mqtt, StreamSplitAtEveryByte) {
  for (uint8_t version : {4, 5}) {
    SCOPED_TRACE(version);
    bool v5 = version == 5;
    // Five packets give eight events: one CMD each, an OPEN for the CONNACK and a MSG for each
    // PUBLISH. The 200 byte payload needs a two-byte remaining length, so some cuts fall inside a
    // length.
    std::string stream = (v5 ? B("\x20\x03\x00\x00\x00") : B("\x20\x02\x00\x00")) +
                         publish("s/1", "one", 1, 300, B("\x02\x01\x01"), v5) +
                         B("\x90\x03\x00\x01\x01") +
                         publish("s/2", std::string(200, 'p'), 0, 0, B("\x00"), v5) +
                         B("\xd0\x00");
    // The same connection serves every cut, so bytes left over from one round would spoil the
    // next.
    cx_connection *c = conn(version);
    mq.clear();
    feed(c, stream);
    const Strings whole = mq;
    // Draining here, and after every cut, is needed for the "acked" part of the events to start
    // empty and match the first run.
    const std::string acks = sent(c);
    ASSERT_EQ(whole.size(), 8u);
    EXPECT_EQ(whole[0], "open 0");
    EXPECT_EQ(whole[2], "msg s/1 [one] q1 id 300 acked [4002012c]");
    EXPECT_EQ(whole[4], "cmd 9 len 5");
    // QoS 0: nothing queued beyond the first PUBACK.
    EXPECT_EQ(whole[5], "msg s/2 [" + std::string(200, 'p') + "] q0 id 0 acked [4002012c]");
    EXPECT_EQ(whole[7], "cmd 13 len 2");
    // Starts at 1 and stops before the full size, so neither half is empty.
    for (size_t cut = 1; cut < stream.size(); cut++) {
      SCOPED_TRACE(cut);
      mq.clear();
      feed(c, stream.substr(0, cut));
      feed(c, stream.substr(cut));
      ASSERT_EQ(mq, whole);
      ASSERT_EQ(sent(c), acks);
    }
    mq.clear();
    for (char ch : stream) feed(c, std::string(1, ch));
    EXPECT_EQ(mq, whole);
    EXPECT_EQ(c->recv.len, 0u);
  }
}

// ---- Topic lists --------------------------------------------------------------

// ---- Client and server of one manager over loopback -----------------------------

// The server answers CONNECT and SUBSCRIBE by hand; the client's CONNECT
// leaves only once connected, and its QoS 1 publication is acknowledged by
// the server's protocol handler with the same identifier.
TEST_F(Mqtt, ClientAndServerOverLoopback) {
  std::string got_connect;
  on = [&](cx_connection *c, int ev, void *data) {
    // Recording comes before answering, so the server's line for a packet precedes whatever its
    // reply causes at the client.
    record(c, ev, data);
    // Both ends share this callback. Without the check on is_accepted the client's events would
    // reach the server's part as well.
    if (ev != CX_EV_MQTT_CMD || !c->is_accepted) return;
    auto *m = (cx_mqtt_message *) data;
    if (m->cmd == CX_MQTT_CMD_CONNECT) {
      // Copied now, because the packet bytes are consumed once the event returns.
      got_connect = str(m->dgram);
      cx_mqtt_send_header(c, CX_MQTT_CMD_CONNACK, 0, 2);
      cx_send(c, "\x00\x00", 2);
    } else if (m->cmd == CX_MQTT_CMD_SUBSCRIBE) {
      cx_str topic;
      uint8_t qos = 0;
      ASSERT_NE(cx_mqtt_next_sub(m, &topic, &qos, 4), 0u);
      EXPECT_EQ(str(topic), "room/1");
      EXPECT_EQ(qos, 1);
      // SUBACK repeats the identifier of the SUBSCRIBE, high byte first, followed by the granted
      // QoS.
      uint8_t ack[3] = {(uint8_t) (m->id >> 8), (uint8_t) m->id, qos};
      cx_mqtt_send_header(c, CX_MQTT_CMD_SUBACK, 0, 3);
      cx_send(c, ack, 3);
    }
  };
  cx_mqtt_opts o = {};
  o.client_id = cx_str_s("loop");
  o.keepalive = 10;
  cx_connection *cli = cx_mqtt_connect(&mgr, url_of(lsn, "mqtt").c_str(), &o, handler, this);
  ASSERT_NE(cli, nullptr);
  EXPECT_EQ((uintptr_t) cli->pfn_data, 4u);
  // CMD is the last event for a packet, so waiting for it means OPEN is in the list too. The
  // emptiness check guards back(), and later waits can drop it since mq is not cleared.
  ASSERT_TRUE(poll_until([&] { return !mq.empty() && mq.back() == "cmd 2 len 4"; }));
  // Remaining length 0x10 is 10 + 2 + 4. The flags are 0 because clean was left false, and 0x0a is
  // the keepalive.
  EXPECT_EQ(got_connect, B("\x10\x10\x00\x04" "MQTT" "\x04\x00\x00\x0a\x00\x04" "loop"));

  cx_mqtt_sub(cli, cx_str_s("room/1"), 1);
  ASSERT_TRUE(poll_until([&] { return mq.back() == "cmd 9 len 5"; }));
  cx_mqtt_pub(cli, cx_str_s("room/1"), cx_str_s("21.5"), 1, false);
  ASSERT_TRUE(poll_until([&] { return mq.back() == "cmd 4 len 4"; }));
  char id[8];
  // Four hex digits, high byte first, match the identifier's two bytes in the recorded PUBACK. The
  // publication was the last to take one, so the counter still holds it.
  snprintf(id, sizeof(id), "%04x", mgr.mqtt_id);
  // The server's earlier answers have left its queue by then, so the message shows the PUBACK
  // alone. Its length 16 is 2 + (2 + 6) + 2 + 4.
  EXPECT_EQ(mq, (Strings{"cmd 1 len 18",  // the server's side of each exchange first
                         "open 0", "cmd 2 len 4", "cmd 8 len 13", "cmd 9 len 5",
                         "msg room/1 [21.5] q1 id " + std::to_string(mgr.mqtt_id) +
                             " acked [4002" + id + "]",
                         "cmd 3 len 16", "cmd 4 len 4"}));
  EXPECT_EQ(first(cli->id, CX_EV_ERROR), nullptr);

  cx_mqtt_disconnect(cli);
  // Command 14 is recorded on the server's side, which shows that the DISCONNECT really crossed
  // the connection.
  ASSERT_TRUE(poll_until([&] { return mq.back() == "cmd 14 len 2"; }));
}

}  // namespace

// The parser's cases are in tests/cases/net/mqtt_cases.cpp, shared with the
// Cortex-M test program.
VELVO_CASES(mqtt_cases);
