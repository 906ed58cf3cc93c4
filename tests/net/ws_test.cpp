// WebSocket: crafted handshakes and frames in-process, python3-websockets
// as server and client, a headless browser, and our client over our TLS to
// our server.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cx.h"
#include "event_recorder.h"
#include "peers/chromium.h"
#include "peers/test_certs.h"
#include "testutil.h"

namespace {

// Built from a compile-time source directory, so the peer scripts are found whatever directory the
// test program is started in.
const std::string kPeers = std::string(VELVO_SOURCE_DIR) + "/tests/net/peers/";

// A frame as a peer would send it, built here independently of ws.cpp.
std::string frame(uint8_t b0, const std::string &payload, bool masked,
                  const uint8_t key[4] = nullptr) {
  // A fixed key makes a masked frame the same bytes on each run. header64() below ends in the same
  // four bytes, so both helpers mask alike.
  static const uint8_t dflt[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (key == nullptr) key = dflt;
  std::string f(1, (char) b0);
  uint8_t m = masked ? 0x80 : 0;
  size_t n = payload.size();
  // Lengths up to 125 sit in the second byte itself; 126 and 127 there mean that a 16-bit or
  // 64-bit big-endian length follows. A masked payload of 130 bytes gives 0xfe 0x00 0x82, one of 5
  // bytes just 0x85.
  if (n < 126) {
    f += (char) (m | n);
  } else if (n < 65536) {
    f += (char) (m | 126);
    f += (char) (n >> 8);
    f += (char) n;
  } else {
    f += (char) (m | 127);
    // The cast comes before the shift because the first round shifts by 56, which would be
    // undefined where size_t has 32 bits.
    for (int i = 7; i >= 0; i--) f += (char) ((uint64_t) n >> (8 * i));
  }
  std::string p = payload;
  // The key itself goes out in clear, between length and payload. Only the copy p is XORed, with
  // the key index starting at 0 for each frame, so the same XOR restores the payload.
  if (masked) {
    f.append(reinterpret_cast<const char *>(key), 4);
    for (size_t i = 0; i < p.size(); i++) p[i] = (char) (p[i] ^ key[i % 4]);
  }
  return f + p;
}

// Filler of printable characters from 33 to 126: i = 0, 1, 2 give '!', '(' and '/' with salt 0. It
// holds no NUL, so it survives "%s", and it is valid UTF-8 for text messages. A different salt
// shifts the sequence, so a stale payload of equal length does not compare equal.
std::string pattern(size_t n, int salt = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char) ((i * 7 + (size_t) salt) % 94 + 33);
  return s;
}

// A Python interpreter that has the websockets module, or "".
std::string websockets_python() {
  // Each candidate is tried by importing the module, since an interpreter alone is no use to the
  // tests. The first that exits with 0 within 20 seconds wins.
  for (const char *py : {"/usr/bin/python3", "python3"}) {
    vt::Process p;
    if (p.start({py, "-c", "import websockets"}) && p.wait(20000) == 0) return py;
  }
  return "";
}

// This has to be a macro: FAIL and GTEST_SKIP return from the function they stand in, which must
// be the test itself. The variable is declared outside the do block so that the test can use it
// afterwards. A missing peer skips the test unless peers are required, when it fails.
#define REQUIRE_WEBSOCKETS_PYTHON(var)                                                 \
  std::string var = websockets_python();                                               \
  do {                                                                                 \
    if (var.empty()) {                                                                 \
      if (vt::peers_required()) FAIL() << vt::missing_peer("python3");                 \
      GTEST_SKIP() << vt::missing_peer("python3");                                     \
    }                                                                                  \
  } while (0)

// One WebSocket event as the handler saw it. The payload is copied into data, so it can be
// compared after the handler has returned and the receive buffer has moved on. Open events have
// flags 0 and no data.
struct WsEvent {
  unsigned long id;
  int ev;         // CX_EV_WS_OPEN, CX_EV_WS_MSG or CX_EV_WS_CTL
  int flags;      // first frame byte (MSG, CTL)
  std::string data;
};

// Fixture that runs both ends of a connection on one mgr and logs what happens. WebSocket events
// go to ws through record(), while connection events and raw bytes are looked up by id with the
// base class's helpers. Tests that loop over cases clear both ws and events after each case, or
// counts and who() would still see the previous connections.
class WsTest : public vt::NetTest {
 protected:
  // Events of all connections in order of arrival, client and server side mixed; events_of() and
  // count_ws() pick out one connection.
  std::vector<WsEvent> ws;
  // Server side: what accepted HTTP connections do with a request.
  std::function<void(cx_connection *, cx_http_message *)> on_http;
  // Both sides: what happens on a message (echo by default, if set).
  bool echo = false;
  std::string upgrade_headers;  // extra header lines of cx_ws_upgrade
  vt::TempDir tmp;

  WsTest() {
    consume = false;  // the WebSocket handler works on recv itself
    on = [this](cx_connection *c, int ev, void *ev_data) { record(c, ev, ev_data); };
  }

  // Routes one event: messages and control frames are logged, HTTP requests go to on_http, and raw
  // peers get their buffer emptied. Connections with a protocol handler keep their unread bytes,
  // because an incomplete frame has to stay there until the rest comes.
  void record(cx_connection *c, int ev, void *ev_data) {
    if (ev == CX_EV_WS_MSG || ev == CX_EV_WS_CTL) {
      const cx_ws_message *m = static_cast<const cx_ws_message *>(ev_data);
      ws.push_back({c->id, ev, m->flags, std::string(m->data.ptr, m->data.len)});
      // The low four bits of the first frame byte are the opcode, so the echo has the type of the
      // message: 0x82 gives 2, binary. A reassembled text message, flags 0x01, is echoed as text
      // too. Control frames are logged but not echoed.
      if (echo && ev == CX_EV_WS_MSG) cx_ws_send(c, m->data.ptr, m->data.len, m->flags & 0x0f);
    } else if (ev == CX_EV_WS_OPEN) {
      ws.push_back({c->id, ev, 0, ""});
    } else if (ev == CX_EV_HTTP_MSG && on_http) {
      on_http(c, static_cast<cx_http_message *>(ev_data));
    } else if (ev == CX_EV_READ && c->pfn == nullptr) {
      cx_iobuf_del(&c->recv, 0, c->recv.len);  // a raw peer: the recorder keeps the bytes
    }
  }

  // A WebSocket connection of mgr whose other end, a plain socket, is
  // returned in *peer: frames written there arrive as they are.
  cx_connection *ws_pipe(bool client, int *peer) {
    *peer = mkpipe(false);
    if (*peer < 0) return nullptr;
    cx_connection *c = mgr.conns;  // the newest connection
    // The connection becomes a WebSocket by hand, with no handshake, so a test can start at the
    // first frame byte.
    c->pfn = cx_ws_cb;
    c->pfn_data = nullptr;
    c->is_websocket = 1;
    // The role decides masking: a client masks what it sends, and a server refuses frames that
    // come unmasked.
    c->is_client = client;
    return c;
  }

  // Everything the peer end can read now (after letting mgr write).
  std::string peer_read(int fd, size_t want) {
    std::string got;
    // The peer socket is not part of mgr, so mgr has to be polled for its output to arrive. Each
    // check drains the socket without blocking and may return more than want, which lets a
    // comparison notice surplus bytes. With want 0 one drain is enough; after 5 seconds whatever
    // came is returned.
    poll_until([&] {
      char buf[65536];
      long n;
      while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) got.append(buf, (size_t) n);
      return got.size() >= want;
    }, 5000);
    return got;
  }

  std::vector<WsEvent> events_of(unsigned long id) const {
    std::vector<WsEvent> v;
    for (const WsEvent &e : ws)
      if (e.id == id) v.push_back(e);
    return v;
  }
  size_t count_ws(unsigned long id, int ev) const {
    size_t n = 0;
    for (const WsEvent &e : ws) n += e.id == id && e.ev == ev;
    return n;
  }
  // Looks at the recorded close event, not at the connection, which may no longer exist. Clearing
  // events therefore makes this false again.
  bool closed(unsigned long id) const { return count(id, CX_EV_CLOSE) > 0; }
  // No error gives "", so a test can compare against the expected text in good and bad cases
  // alike.
  std::string error_of(unsigned long id) const {
    const vt::Event *e = first(id, CX_EV_ERROR);
    return e == nullptr ? "" : e->data;
  }

  // An HTTP listener that upgrades every request and echoes messages.
  cx_connection *echo_server() {
    echo = true;
    on_http = [this](cx_connection *c, cx_http_message *hm) {
      // The extra headers are passed as an argument of "%s", so a percent sign in them is not
      // taken for a format directive.
      cx_ws_upgrade(c, hm, upgrade_headers.empty() ? nullptr : "%s", upgrade_headers.c_str());
    };
    return cx_http_listen(&mgr, "tcp://127.0.0.1:0", handler, this);
  }
};

// --- Handshakes -------------------------------------------------------------

TEST_F(WsTest, ServerHandshake) {
  struct Case {
    const char *what;
    std::string request;
    std::string response;
    bool websocket;
  } cases[] = {
      {"sample key of RFC 6455 section 1.3, extra header, protocol echoed",
       "GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\n"
       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
       "Sec-WebSocket-Protocol: chat\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nX-Extra: 42\r\n"
       "Sec-WebSocket-Protocol: chat\r\n\r\n",
       true},
      {"no key",
       "GET /chat HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       "HTTP/1.1 426 Upgrade Required\r\nContent-Length: 20\r\n\r\nWS upgrade expected\n", false},
  };
  on_http = [](cx_connection *c, cx_http_message *hm) { cx_ws_upgrade(c, hm, "X-Extra: %d\r\n", 42); };
  cx_connection *lsn = cx_http_listen(&mgr, "tcp://127.0.0.1:0", handler, this);
  ASSERT_NE(lsn, nullptr);
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    // A plain TCP connection sends the request, so the bytes on the wire are exactly those of the
    // table and no client code of the library takes part.
    cx_connection *peer = connect(url_of(lsn, "tcp"));
    ASSERT_NE(peer, nullptr);
    unsigned long pid = peer->id;
    cx_send(peer, tc.request.data(), tc.request.size());
    // The length only says when to stop waiting; the comparison that follows checks the whole
    // reply, so surplus bytes fail it.
    EXPECT_TRUE(poll_until([&] { return received(pid).size() >= tc.response.size(); }));
    EXPECT_EQ(received(pid), tc.response);
    unsigned long sid = who(CX_EV_ACCEPT);
    EXPECT_EQ(count_ws(sid, CX_EV_WS_OPEN), tc.websocket ? 1u : 0u);
    if (tc.websocket) {
      // The upgraded connection now speaks frames: a masked ping is answered.
      std::string ping = frame(0x89, "hi", true);
      cx_send(peer, ping.data(), ping.size());
      // The pong takes four bytes: 0x8a for FIN and pong, the length 2 without a mask bit as it
      // comes from a server, and "hi".
      EXPECT_TRUE(poll_until([&] { return received(pid).size() >= tc.response.size() + 4; }));
      EXPECT_EQ(received(pid).substr(tc.response.size()), std::string("\x8a\x02hi", 4));
      peer->is_closing = 1;
    }
    // Without a key the server drains its reply and closes.
    EXPECT_TRUE(poll_until([&] { return closed(sid) && closed(pid); }));
    // The next case asks who() for the accepted connection and counts events again, so nothing of
    // this one may remain.
    events.clear();
    ws.clear();
  }
}

// A frame that comes in the same read as the upgrade request is handled
// at once, not when more bytes come.
TEST_F(WsTest, FrameInTheSameReadAsTheUpgrade) {
  cx_connection *lsn = echo_server();
  ASSERT_NE(lsn, nullptr);
  cx_connection *peer = connect(url_of(lsn, "tcp"));
  ASSERT_NE(peer, nullptr);
  unsigned long pid = peer->id;
  std::string bytes =
      "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
      frame(0x81, "early", true);
  // Request and frame are queued with a single send, so the server can find both in its buffer
  // when it handles the request.
  cx_send(peer, bytes.data(), bytes.size());
  // The literal is split because 'e' is a hex digit and would be read as part of the \x05 escape.
  // The frame is searched for, not compared, since the 101 response comes before it.
  const std::string echo("\x81\x05" "early", 7);
  EXPECT_TRUE(poll_until([&] { return received(pid).find(echo) != std::string::npos; }))
      << received(pid);
  peer->is_closing = 1;
  poll();
}

// The server side is a raw listener that sends scripted bytes, so the client's request can be
// compared literally and the reply can be anything, even something that is not HTTP. A refused
// handshake must close the client without a single WebSocket event.
TEST_F(WsTest, ClientHandshake) {
  struct Case {
    const char *what;
    std::string response;  // sent by the raw server, frames may follow
    bool open;
  } cases[] = {
      {"101 with a frame behind it",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: whatever\r\n\r\n" + frame(0x81, "first", false),
       true},
      {"403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", false},
      {"not HTTP", std::string("\x01\x02\r\n\r\n", 6), false},
  };
  cx_connection *lsn = listen("tcp://127.0.0.1:0");
  ASSERT_NE(lsn, nullptr);
  std::string url = url_of(lsn, "ws") + "/path?q=1";
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    cx_connection *c = cx_ws_connect(&mgr, url.c_str(), handler, this, "Origin: %s\r\n", "o.example");
    ASSERT_NE(c, nullptr);
    unsigned long id = c->id;
    // who() is asked inside the condition because the connection may not be accepted yet when
    // polling starts. The blank line marks the end of the request headers.
    ASSERT_TRUE(poll_until([&] { return received(who(CX_EV_ACCEPT)).find("\r\n\r\n") != std::string::npos; }));
    unsigned long sid = who(CX_EV_ACCEPT);
    std::string req = received(sid);
    // The key header comes last, so all that precedes it is fixed text and the varying part can be
    // cut off by length.
    const std::string head =
        "GET /path?q=1 HTTP/1.1\r\nUpgrade: websocket\r\nHost: 127.0.0.1\r\nConnection: "
        "Upgrade\r\nOrigin: o.example\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ";
    ASSERT_EQ(req.substr(0, head.size()), head);
    std::string key = req.substr(head.size());
    // Sixteen random bytes make 24 characters of base64, six groups of four with padding; the
    // other four are the two line ends that close the request.
    ASSERT_EQ(key.size(), 24u + 4u);
    EXPECT_EQ(key.substr(24), "\r\n\r\n");
    char nonce[20];
    EXPECT_EQ(cx_base64_decode(key.data(), 24, nonce), 16);

    cx_connection *s = find(sid);
    cx_send(s, tc.response.data(), tc.response.size());
    if (tc.open) {
      EXPECT_TRUE(poll_until([&] { return count_ws(id, CX_EV_WS_MSG) == 1; }));
      std::vector<WsEvent> got = events_of(id);
      // Exactly two events, in this order: the open event must come before the message even though
      // the frame was right behind the response in the same send.
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0].ev, CX_EV_WS_OPEN);
      EXPECT_EQ(got[1].data, "first");
      EXPECT_TRUE(find(id)->is_websocket);
      c->is_closing = 1;
    }
    EXPECT_TRUE(poll_until([&] { return closed(id); }));
    if (!tc.open) {
      EXPECT_TRUE(events_of(id).empty());
    }
    // The server end may already have gone along with the client, so it is looked up again by id;
    // the pointer s could be stale here.
    if (find(sid) != nullptr) find(sid)->is_closing = 1;
    poll();
    events.clear();
    ws.clear();
  }
}

// --- Frames out ---------------------------------------------------------------

TEST_F(WsTest, SentFrameHeaders) {
  // The lengths stand on both sides of each change of encoding: 125 is the last to fit the second
  // byte, 126 the first with 16 bits, 65535 the last of those and 65536 the first with 64 bits.
  struct Case {
    size_t len;
    size_t header;  // server frame; a client adds 4 mask bytes
    uint8_t code;   // second byte without the mask bit
  } cases[] = {{0, 2, 0}, {125, 2, 125}, {126, 4, 126}, {65535, 4, 126}, {65536, 10, 127}};
  for (bool client : {false, true}) {
    int fd;
    cx_connection *c = ws_pipe(client, &fd);
    ASSERT_NE(c, nullptr);
    for (const Case &tc : cases) {
      for (int way = 0; way < 3; way++) {  // cx_ws_send, cx_ws_wrap, cx_ws_printf
        SCOPED_TRACE(std::to_string(tc.len) + (client ? " client" : " server") + " way " +
                     std::to_string(way));
        std::string payload = pattern(tc.len, way);
        size_t header = tc.header + (client ? 4 : 0);
        // Nothing polls inside these loops, so frames stay in the send buffer and are examined
        // there. Emptying it puts each new frame at the known offset 6, behind "before".
        cx_iobuf_del(&c->send, 0, c->send.len);
        cx_send(c, "before", 6);  // frames go behind queued bytes
        if (way == 0) {
          EXPECT_EQ(cx_ws_send(c, payload.data(), payload.size(), CX_WS_OP_BINARY),
                    header + tc.len);
        } else if (way == 1) {
          cx_send(c, payload.data(), payload.size());
          // cx_ws_wrap turns the last payload.size() bytes of the buffer into a frame by putting a
          // header in front of them. It returns the length of the whole buffer, hence the 6, while
          // the other two ways return that of the frame alone.
          EXPECT_EQ(cx_ws_wrap(c, payload.size(), CX_WS_OP_BINARY), 6 + header + tc.len);
        } else {
          EXPECT_EQ(cx_ws_printf(c, CX_WS_OP_BINARY, "%s", payload.c_str()), header + tc.len);
        }
        ASSERT_EQ(c->send.len, 6 + header + tc.len);
        const uint8_t *f = c->send.buf + 6;
        EXPECT_EQ(std::string((const char *) c->send.buf, 6), "before");
        EXPECT_EQ(f[0], 0x82);
        EXPECT_EQ(f[1], (client ? 0x80 : 0) | tc.code);
        // The length is decoded again from its big-endian bytes: 126 arrives as 0x00 0x7e. Short
        // frames have no extra length bytes, and their second byte was checked above.
        size_t n = tc.code == 126 ? (size_t) f[2] << 8 | f[3] : tc.len;
        if (tc.code == 127) {
          n = 0;
          for (int i = 2; i < 10; i++) n = n << 8 | f[i];
        }
        EXPECT_EQ(n, tc.len);
        std::string body((const char *) f + header, tc.len);
        if (client) {
          // The mask key is the last four bytes of the header, whatever the size of the length
          // field.
          const uint8_t *key = f + header - 4;
          for (size_t i = 0; i < body.size(); i++) body[i] = (char) (body[i] ^ key[i % 4]);
        }
        // Compared as a plain condition, so that a mismatch does not print payloads of up to 64
        // KiB.
        EXPECT_TRUE(body == payload);
      }
    }
    close(fd);
    c->is_closing = 1;
    poll();
  }
}

// --- Frames in ----------------------------------------------------------------

// A masked binary frame header with a 64-bit length and no payload yet.
std::string header64(uint64_t len, uint8_t b0 = 0x82) {
  // The second byte 0xff is the mask bit plus 127, the mark of a 64-bit length. With eight length
  // bytes and four of key the header has 14 bytes. Passing 0x80 as b0 makes it a final
  // continuation frame.
  std::string h = {(char) b0, (char) 0xff};
  for (int i = 7; i >= 0; i--) h += (char) (len >> (8 * i));
  return h + "\x37\xfa\x21\x3d";
}

TEST_F(WsTest, ReceivedFrames) {
  const std::string text = frame(0x81, "hello", true);
  // Answers of a server are unmasked: 0x88 is FIN and close, 2 the payload length, and the status
  // follows in big-endian order, 0x03ea being 1002.
  const std::string k1002("\x88\x02\x03\xea", 4);  // close, status 1002
  const std::string k1007("\x88\x02\x03\xef", 4);  // invalid data
  const std::string k1009("\x88\x02\x03\xf1", 4);  // too big
  // Header and payload must fit the receive buffer together, so a payload of bound bytes fills it
  // exactly and bound + 1 is refused.
  const uint64_t bound = CX_MAX_RECV_BUF_SIZE - 14;  // the largest payload of a 14-byte header
  // An expected event starts with M for a message or C for a control event, then the first frame
  // byte in hex. Continuation frames are listed as C events ahead of the message they complete,
  // and that message has the byte of its first fragment, as in M01.
  struct Case {
    const char *what;
    std::string in;
    // Expected events as "flags:data", and what the server sends back.
    std::vector<std::string> want;
    // Empty means that nothing may be sent back, even where the connection closes: an unknown
    // opcode ends it with an error but no close frame.
    std::string answer;
    std::string error;
    bool closes;
  } cases[] = {
      {"one text message", text, {"M81:hello"}, "", "", false},
      {"two frames in one read", text + frame(0x82, std::string(130, 'b'), true),
       {"M81:hello", "M82:" + std::string(130, 'b')}, "", "", false},
      {"ping with payload", frame(0x89, "abc", true), {"C89:abc"}, "\x8a\x03" "abc", "", false},
      {"pong", frame(0x8a, "p", true), {"C8a:p"}, "", "", false},
      {"three fragments with a ping between",
       frame(0x01, "Hel", true) + frame(0x89, "png", true) + frame(0x00, "lo, ", true) +
           frame(0x80, "world", true) + text,
       {"C89:png", "C00:lo, ", "C80:world", "M01:Hello, world", "M81:hello"},
       "\x8a\x03png", "", false},
      {"close", frame(0x88, "\x03\xe8", true), {"C88:\x03\xe8"}, std::string("\x88\x00", 2), "",
       true},
      {"close with a UTF-8 reason", frame(0x88, "\x03\xe8" "bye \xc3\xbc \xf0\x9f\x98\x80", true),
       {"C88:\x03\xe8" "bye \xc3\xbc \xf0\x9f\x98\x80"}, std::string("\x88\x00", 2), "", true},
      {"close reason with an invalid byte", frame(0x88, "\x03\xe8" "ok\xff", true), {}, k1007,
       "WS protocol error: close reason is not UTF-8", true},
      {"close reason cut inside a character", frame(0x88, "\x03\xe8\xe2\x82", true), {}, k1007,
       "WS protocol error: close reason is not UTF-8", true},
      {"close reason with a surrogate", frame(0x88, "\x03\xe8\xed\xa0\x80", true), {}, k1007,
       "WS protocol error: close reason is not UTF-8", true},
      {"unknown opcode", frame(0x83, "zz", true), {}, "", "unknown WS op 3", true},
      // A length the receive buffer cannot hold is refused as soon as the
      // header is in; one that fits waits for its payload.
      {"length 2^63 - 1", header64(0x7fffffffffffffffu), {}, k1009,
       "WS protocol error: frame too big", true},
      {"length 2^64 - 1", header64(0xffffffffffffffffu), {}, k1009,
       "WS protocol error: frame too big", true},
      {"frame claiming more than 1 GiB", header64((1u << 30) + 1), {}, k1009,
       "WS protocol error: frame too big", true},
      {"one byte past the receive bound", header64(bound + 1), {}, k1009,
       "WS protocol error: frame too big", true},
      {"a frame that fits the receive bound", header64(bound), {}, "", "", false},
      {"a fragment that takes the message past the bound",
       frame(0x01, "a", true) + header64(bound - 1, 0x80), {}, k1009,
       "WS protocol error: frame too big", true},
      // Protocol errors close with status 1002, and nothing behind them is
      // handled.
      {"unmasked frame", frame(0x82, "plain", false) + text, {}, k1002,
       "WS protocol error: unmasked frame from a client", true},
      {"continuation without a message", frame(0x80, "x", true) + text, {}, k1002,
       "WS protocol error: continuation without a message", true},
      {"new message inside a message", frame(0x01, "Two", true) + frame(0x81, "Starts.Test", true),
       {}, k1002, "WS protocol error: new message inside a message", true},
      {"reserved bit without an extension", frame(0xc1, "x", true), {}, k1002,
       "WS protocol error: reserved bits set", true},
      {"ping over 125 bytes", frame(0x89, std::string(126, 'p'), true), {}, k1002,
       "WS protocol error: long or fragmented control frame", true},
      {"fragmented ping", frame(0x01, "a", true) + frame(0x09, "p", true), {}, k1002,
       "WS protocol error: long or fragmented control frame", true},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    int fd;
    cx_connection *c = ws_pipe(false, &fd);
    ASSERT_NE(c, nullptr);
    unsigned long id = c->id;
    ASSERT_EQ(write(fd, tc.in.data(), tc.in.size()), (ssize_t) tc.in.size());
    // Waiting is on the bytes received, not on an event, because a bare header that fits the bound
    // yields no event and no close.
    EXPECT_TRUE(poll_until([&] { return received(id).size() == tc.in.size() || closed(id); }));
    for (int i = 0; i < 5; i++) poll(1);  // answers leave
    std::vector<std::string> got;
    for (const WsEvent &e : events_of(id)) {
      char f[8];
      snprintf(f, sizeof(f), "%c%02x:", e.ev == CX_EV_WS_MSG ? 'M' : 'C', e.flags);
      got.push_back(f + e.data);
    }
    EXPECT_EQ(got, tc.want);
    // If no answer is expected, this still drains the socket once, so an unwanted reply shows up
    // as a difference.
    EXPECT_EQ(peer_read(fd, tc.answer.size()), tc.answer);
    EXPECT_EQ(error_of(id), tc.error);
    EXPECT_EQ(closed(id), tc.closes);
    close(fd);
    // Cases that leave the connection open must close it here; for the others find() returns null.
    if (find(id) != nullptr) find(id)->is_closing = 1;
    poll();
    events.clear();
    ws.clear();
  }
}

TEST_F(WsTest, FrameSplitAcrossReadsAtEveryByte) {
  // 16-bit length and mask key, so every header field is split somewhere.
  const std::string payload = pattern(200);
  // The frame has 2 + 2 + 4 + 200 = 208 bytes, so the loop cuts it at 1 to 207. All rounds use one
  // connection, which also shows that no state is left over from the round before.
  const std::string f = frame(0x82, payload, true);
  int fd;
  cx_connection *c = ws_pipe(false, &fd);
  ASSERT_NE(c, nullptr);
  unsigned long id = c->id;
  for (size_t k = 1; k < f.size(); k++) {
    SCOPED_TRACE(k);
    ws.clear();
    ASSERT_EQ(write(fd, f.data(), k), (ssize_t) k);
    // The first part must be in the buffer before the second is written, or both could arrive in
    // one read and the split would not be tested.
    ASSERT_TRUE(poll_until([&] { return c->recv.len == k; }));
    EXPECT_TRUE(ws.empty());
    ASSERT_EQ(write(fd, f.data() + k, f.size() - k), (ssize_t) (f.size() - k));
    ASSERT_TRUE(poll_until([&] { return !ws.empty(); }));
    ASSERT_EQ(ws.size(), 1u);
    EXPECT_EQ(ws[0].flags, 0x82);
    EXPECT_TRUE(ws[0].data == payload);
    // The frame must be removed completely, since the next round expects the buffer to hold
    // exactly k bytes after its first write.
    EXPECT_EQ(c->recv.len, 0u);
  }
  EXPECT_FALSE(closed(id));
  close(fd);
}

// --- Independent peers ----------------------------------------------------------

TEST_F(WsTest, OurClientAgainstPythonServer) {
  REQUIRE_WEBSOCKETS_PYTHON(py);
  vt::Process server;
  std::string log = tmp.file("server.log");
  ASSERT_TRUE(server.start({py, kPeers + "ws_peer.py", "server"}, {}, log));
  // The port is read only once the line end is there, so a partly written number is not taken.
  // Nothing is happening on mgr yet, so a wait that does not poll it will do.
  ASSERT_TRUE(vt::wait_until([&] { return vt::read_file(log).find('\n') != std::string::npos; }, 20000));
  std::string out = vt::read_file(log);
  ASSERT_EQ(out.substr(0, 5), "PORT ") << out;
  std::string url = "ws://127.0.0.1:" + std::to_string(atoi(out.c_str() + 5)) + "/";
  cx_connection *c = cx_ws_connect(&mgr, url.c_str(), handler, this, nullptr);
  ASSERT_NE(c, nullptr);
  unsigned long id = c->id;
  ASSERT_TRUE(poll_until([&] { return count_ws(id, CX_EV_WS_OPEN) == 1; }, 10000)) << error_of(id);

  // Sends one message and waits for the next message event.
  auto roundtrip = [&](const std::string &data, int op) -> WsEvent {
    // The messages so far are counted before sending, and the loop below skips that many: with
    // before = 2 it passes over two and returns the third. before is only decremented on message
    // events of this connection, thanks to the order of the conditions.
    size_t before = count_ws(id, CX_EV_WS_MSG);
    cx_ws_send(c, data.data(), data.size(), op);
    EXPECT_TRUE(poll_until([&] { return count_ws(id, CX_EV_WS_MSG) > before || closed(id); }, 20000));
    for (const WsEvent &e : ws)
      if (e.id == id && e.ev == CX_EV_WS_MSG && before-- == 0) return e;
    // Reached on a timeout or a close; the empty event then fails the caller's comparisons.
    return {};
  };
  // The sizes lie around the changes of length encoding, plus 1 MiB, which has to be gathered from
  // many reads. The opcode serves as salt, so the text and binary payloads of one size differ.
  for (size_t n : {0, 125, 126, 65535, 65536, 1 << 20}) {
    for (int op : {CX_WS_OP_TEXT, CX_WS_OP_BINARY}) {
      SCOPED_TRACE(std::to_string(n) + " bytes, op " + std::to_string(op));
      std::string data = pattern(n, op);
      WsEvent e = roundtrip(data, op);
      EXPECT_EQ(e.flags, 0x80 | op);
      EXPECT_TRUE(e.data == data);
    }
  }
  ws.clear();
  WsEvent frag = roundtrip("fragment-me", CX_WS_OP_TEXT);
  EXPECT_EQ(frag.flags, 0x01);  // the first fragment's byte: text, FIN clear
  EXPECT_EQ(frag.data, "first second third");
  // Each continuation frame came as a control event, the last with FIN;
  // together with the first fragment they make the message.
  std::string parts = "first ";
  // The first fragment has no event of its own, so its text is put in by hand before the
  // continuations are added.
  int last_flags = -1;
  for (const WsEvent &e : events_of(id)) {
    if (e.ev != CX_EV_WS_CTL) continue;
    EXPECT_EQ(e.flags & 0x0f, CX_WS_OP_CONTINUE);
    parts += e.data;
    last_flags = e.flags;
  }
  EXPECT_EQ(last_flags, 0x80);
  EXPECT_EQ(parts, frag.data);

  ws.clear();
  EXPECT_EQ(roundtrip("ping-me", CX_WS_OP_TEXT).data, "pong ok");  // our pong reached it
  ASSERT_FALSE(ws.empty());
  EXPECT_EQ(ws[0].flags, 0x89);
  EXPECT_EQ(ws[0].data, "abc");

  ws.clear();
  // roundtrip() would wait for a message, but here the peer answers with a close frame.
  cx_ws_send(c, "close-me", 8, CX_WS_OP_TEXT);
  EXPECT_TRUE(poll_until([&] { return closed(id); }, 10000));
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0].flags, 0x88);
  // Status 1000 in big-endian order, then the reason. The literal is split because 'b' would
  // otherwise extend the hex escape.
  EXPECT_EQ(ws[0].data, "\x03\xe8" "bye");
  EXPECT_EQ(error_of(id), "");
}

TEST_F(WsTest, PythonClientAgainstOurServer) {
  REQUIRE_WEBSOCKETS_PYTHON(py);
  cx_connection *lsn = echo_server();
  ASSERT_NE(lsn, nullptr);
  vt::Process client;
  std::string log = tmp.file("client.log");
  ASSERT_TRUE(client.start({py, kPeers + "ws_peer.py", "client", url_of(lsn, "ws") + "/echo"}, {}, log));
  // The server runs on this test's own mgr, so the log is watched from inside poll_until, which
  // keeps serving the client meanwhile. Only after the result is there does the test wait for the
  // process to exit.
  EXPECT_TRUE(poll_until([&] { return vt::read_file(log).find("RESULT") != std::string::npos; }, 60000));
  std::string out = vt::read_file(log);
  EXPECT_NE(out.find("RESULT ok"), std::string::npos) << out;
  EXPECT_EQ(client.wait(10000), 0) << out;
  unsigned long sid = who(CX_EV_ACCEPT);
  EXPECT_TRUE(poll_until([&] { return closed(sid); }));
  EXPECT_EQ(error_of(sid), "");
}

TEST_F(WsTest, BrowserAgainstOurServer) {
  VT_REQUIRE_PROGRAM("chromium");
  VT_REQUIRE_PROGRAM("setsid");
  const std::string page = vt::read_file(kPeers + "ws_page.html");
  ASSERT_FALSE(page.empty());
  std::string result;
  echo = true;
  // One listener serves the page, the WebSocket and the report: "/result" carries the outcome in
  // its query string. Other paths get a 404, for browsers also ask for things like an icon.
  on_http = [&](cx_connection *c, cx_http_message *hm) {
    if (cx_vcmp(&hm->uri, "/ws") == 0) {
      cx_ws_upgrade(c, hm, nullptr);
    } else if (cx_vcmp(&hm->uri, "/") == 0) {
      cx_http_reply(c, 200, "Content-Type: text/html\r\n", "%s", page.c_str());
    } else if (cx_vcmp(&hm->uri, "/result") == 0) {
      char text[200];
      int n = cx_url_decode(hm->query.ptr, hm->query.len, text, sizeof(text), 0);
      // A failed decode still sets a non-empty result, so the wait below ends at once and the
      // comparison with "ok" fails.
      result = n < 0 ? "undecodable" : std::string(text, (size_t) n);
      cx_http_reply(c, 200, "", "thanks\n");
    } else {
      cx_http_reply(c, 404, "", "Not found\n");
    }
  };
  cx_connection *lsn = cx_http_listen(&mgr, "tcp://127.0.0.1:0", handler, this);
  ASSERT_NE(lsn, nullptr);
  vt::TempDir profile;
  std::vector<std::string> argv = vt::chromium_argv(profile.path());
  argv.insert(argv.begin(), "setsid");
  argv.push_back(url_of(lsn, "http") + "/");
  vt::Process browser;
  std::string log = tmp.file("chromium.log");
  ASSERT_TRUE(browser.start(argv, {}, log));
  // The outcome is kept and asserted only after the browser has been stopped, as a failing ASSERT
  // returns from the test and would leave it running.
  bool done = poll_until([&] { return !result.empty(); }, 90000);
  // setsid made the browser a process group leader: its helpers go with it.
  ::kill(-browser.pid(), SIGTERM);
  // Helpers that ignore the polite signal for 10 seconds are killed with the whole group.
  if (browser.wait(10000) == -1) ::kill(-browser.pid(), SIGKILL);
  browser.wait(5000);
  ASSERT_TRUE(done) << vt::read_file(log);
  EXPECT_EQ(result, "ok");
  // The browser sent 4 messages and got each back, then closed cleanly.
  unsigned long sid = 0;
  // The browser may open several HTTP connections, so the one that was upgraded is found by its
  // open event. If there is none, sid stays 0 and the count below fails.
  for (const WsEvent &e : ws)
    if (e.ev == CX_EV_WS_OPEN) sid = e.id;
  EXPECT_EQ(count_ws(sid, CX_EV_WS_MSG), 4u);
  EXPECT_TRUE(poll_until([&] { return closed(sid); }));
}

// --- Secure WebSocket end to end ------------------------------------------------

TEST_F(WsTest, SecureEchoBothWays) {
  VT_REQUIRE_PROGRAM("openssl");
  vt::TestCerts certs;
  ASSERT_TRUE(certs.make()) << certs.log();
  // The client gets the CA as PEM text, the server a path to its file. The options keep pointers
  // into these two strings, so both must live as long as connections are being set up.
  std::string ca = certs.pem("ca.pem"), both = certs.path("srv_both.pem");
  cx_tls_opts copts = {}, sopts = {};
  copts.ca = ca.c_str();
  copts.srvname = cx_str_s("localhost");
  sopts.cert = both.c_str();
  const int kCount = 1000;
  int from_client = 0, from_server = 0;  // messages each side got back
  bool order_ok = true;
  cx_connection *lsn = nullptr;
  // This replaces record(), so ws stays empty here and the echo is done below. Both sides run a
  // counting exchange at once: each starts with message 0 when it opens and sends the next one
  // when the last has come back.
  on = [&](cx_connection *c, int ev, void *ev_data) {
    if (ev == CX_EV_CONNECT && c->is_client) cx_tls_init(c, &copts);
    if (ev == CX_EV_ACCEPT) cx_tls_init(c, &sopts);
    if (ev == CX_EV_HTTP_MSG) cx_ws_upgrade(c, static_cast<cx_http_message *>(ev_data), nullptr);
    if (ev == CX_EV_WS_OPEN && !c->is_client) cx_ws_printf(c, CX_WS_OP_TEXT, "s%d", 0);
    if (ev == CX_EV_WS_OPEN && c->is_client) cx_ws_printf(c, CX_WS_OP_TEXT, "c%d", 0);
    if (ev != CX_EV_WS_MSG) return;
    const cx_ws_message *m = static_cast<const cx_ws_message *>(ev_data);
    std::string text(m->data.ptr, m->data.len);
    char mine = c->is_client ? 'c' : 's';
    // The first letter tells the two streams apart on either side: a client that gets "s5" echoes
    // it, while "c5" is its own message returned.
    if (text[0] != mine) {  // the other side's message: echo it
      cx_ws_send(c, m->data.ptr, m->data.len, CX_WS_OP_TEXT);
      return;
    }
    int &n = c->is_client ? from_client : from_server;
    // A message must come back in turn: with n = 0 it has to be "c0" or "s0", then n becomes 1 and
    // message 1 is sent. One mismatch keeps order_ok false for good. Message 999 raises n to 1000
    // and nothing more is sent.
    order_ok &= text == std::string(1, mine) + std::to_string(n);
    if (++n < kCount) cx_ws_printf(c, CX_WS_OP_TEXT, "%c%d", mine, n);
  };
  lsn = cx_http_listen(&mgr, "tcp://127.0.0.1:0", handler, this);
  ASSERT_NE(lsn, nullptr);
  // The URL uses the name, not the address, to match the server name set in copts. The port is
  // stored in network byte order and has to be converted.
  std::string url = "wss://localhost:" + std::to_string(cx_ntohs(lsn->loc.port)) + "/secure";
  cx_connection *c = cx_ws_connect(&mgr, url.c_str(), handler, this, nullptr);
  ASSERT_NE(c, nullptr);
  unsigned long id = c->id;
  // A closed client ends the wait early, so a failed TLS handshake does not cost the full minute;
  // the counts printed then show how far each side got.
  EXPECT_TRUE(poll_until([&] { return (from_client == kCount && from_server == kCount) || closed(id); },
                         60000))
      << from_client << " " << from_server;
  EXPECT_TRUE(order_ok);
  EXPECT_TRUE(c->is_tls);
  // Clean close: our close frame is answered, then both ends go.
  cx_ws_send(c, nullptr, 0, CX_WS_OP_CLOSE);
  unsigned long sid = who(CX_EV_ACCEPT);
  EXPECT_TRUE(poll_until([&] { return closed(id) && closed(sid); }, 10000));
  EXPECT_EQ(error_of(id), "");
  EXPECT_EQ(error_of(sid), "");
}

}  // namespace
