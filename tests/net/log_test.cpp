// Logging: level decisions per source file, the fixed-width prefix, message
// lines, and the hex dump layout, captured through the output function.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>

#include "cx.h"

namespace {

// Output from the library is gathered here through capture, so a test can clear the string, make
// one call and compare the whole text. The output function takes no context argument, which is why
// the buffer is a global and not a member of the fixture.
std::string g_out;
void capture(unsigned char c) { g_out.push_back((char) c); }

class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    cx_log_set_fn(capture);
    cx_log_set("2");
    // The clear comes last because cx_log_set can itself write a line, judged under the level in
    // force before the call.
    g_out.clear();
  }
  void TearDown() override {
    cx_log_set("0");  // silent while switching back
    cx_log_set("2");
    // The output function goes back last, so a line that the first cx_log_set writes under a
    // test's level 3 or 4 still lands in g_out and not on standard output.
    cx_log_set_fn(nullptr);
  }
};

TEST_F(Log, LevelsPerSourceFile) {
  const struct {
    const char *spec, *file;
    int level;
    bool printed;
  } cases[] = {
      {"2", "src/net/sock.cpp", 1, true},     {"2", "src/net/sock.cpp", 2, true},
      {"2", "src/net/sock.cpp", 3, false},    {"2", "src/net/sock.cpp", 4, false},
      {"3,http=4", "src/net/http.cpp", 4, true}, {"3,http=4", "/x/https.c", 4, true},
      {"3,http=4", "src/net/ws.cpp", 4, false},  {"3,http=4", "src/net/ws.cpp", 3, true},
      {"3,http=4", "src/http/ws.cpp", 4, false},  // the directory does not count
      {"3,http=4", "HTTP.cpp", 4, false},         // case-sensitive
      {"0", "src/net/sock.cpp", 1, false},    {"4", "src/net/sock.cpp", 4, true},
      {"2,http=0", "src/net/http.cpp", 1, false}, {"2,http=0", "src/net/mqtt.cpp", 2, true},
      {"http=4,1", "http.cpp", 2, false},     // later items override
      {"1,http=4", "C:\\src\\http.cpp", 4, true}, {"1,ht=4", "http.cpp", 4, true},
      {"1,httpx=4", "http.cpp", 2, false},    {"x", "a.c", 1, false},  // no number: 0
      {"", "a.c", 2, true},                   {"3x", "a.c", 3, true},
  };
  for (const auto &c : cases) {
    cx_log_set(c.spec);
    // Changing the spec may have logged under the previous row's level, as after the row with "4",
    // and that line would spoil the size check below.
    g_out.clear();
    EXPECT_EQ(cx_log_prefix(c.level, c.file, 1, "f"), c.printed) << c.spec << " " << c.file << " " << c.level;
    // A refused level writes nothing at all, not even padding.
    EXPECT_EQ(g_out.size(), c.printed ? 40u : 0u) << c.spec << " " << c.file;
  }
}

TEST_F(Log, PrefixIsFortyCharacters) {
  // The prefix opens with the clock in hexadecimal milliseconds, so the test can only bracket it
  // between two readings.
  uint64_t before = cx_millis();
  ASSERT_TRUE(cx_log_prefix(CX_LL_INFO, "/a/b/file.c", 12, "fn"));
  uint64_t after = cx_millis();
  ASSERT_EQ(g_out.size(), 40u);
  size_t sp = g_out.find(' ');
  uint64_t t = strtoull(g_out.substr(0, sp).c_str(), nullptr, 16);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  EXPECT_EQ(g_out.substr(0, sp).find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string rest = " 2 file.c:12:fn";
  // The rest is 15 characters, so a time of sp digits leaves 25 - sp spaces of padding.
  EXPECT_EQ(g_out.substr(sp), rest + std::string(40 - sp - rest.size(), ' '));

  // Windows separators, and '/' before '\'.
  const struct {
    // A backslash separates only when the path has no slash: "a/b\c.c" keeps "b\c.c" as its base
    // name.
    const char *path, *base;
  } paths[] = {{"C:\\x\\y.c", "y.c"}, {"a\\b/c.c", "c.c"}, {"a/b\\c.c", "b\\c.c"}, {"plain.c", "plain.c"}};
  for (const auto &p : paths) {
    g_out.clear();
    ASSERT_TRUE(cx_log_prefix(1, p.path, 3, "g"));
    // The " 1 " directly before the base name catches a directory that was left in, and the space
    // at the end shows that the name stops where it should.
    EXPECT_NE(g_out.find(std::string(" 1 ") + p.base + ":3:g "), std::string::npos) << g_out;
  }

  // A long one is cut to 39 characters and one space.
  g_out.clear();
  std::string fname(60, 'q');
  ASSERT_TRUE(cx_log_prefix(1, "f.c", 7, fname.c_str()));
  ASSERT_EQ(g_out.size(), 40u);
  EXPECT_EQ(g_out[39], ' ');
  sp = g_out.find(' ');
  std::string full = g_out.substr(0, sp) + " 1 f.c:7:" + fname;
  EXPECT_EQ(g_out.substr(0, 39), full.substr(0, 39));
}

TEST_F(Log, MessageLines) {
  // %Q puts the text in quotes and escapes the quote inside it. A plain cx_log call adds the
  // newline but no prefix.
  cx_log("x=%d %Q", 5, "a\"b");
  EXPECT_EQ(g_out, "x=5 \"a\\\"b\"\n");

  // Longer than the stack buffer: the whole text still arrives.
  g_out.clear();
  std::string big(1000, 'm');
  cx_log("<%s>", big.c_str());
  EXPECT_EQ(g_out, "<" + big + ">\n");

  // A statement through the macro: prefix, then message.
  g_out.clear();
  CX_INFO(("hello %s", "there"));
  ASSERT_EQ(g_out.size(), 40u + 12u);
  EXPECT_EQ(g_out.substr(40), "hello there\n");
  EXPECT_NE(g_out.find(" 2 log_test.cpp:"), std::string::npos);
  g_out.clear();
  // The doubled parentheses hand the macro a whole argument list as one argument. At level 2 both
  // the prefix and the message must stay away.
  CX_DEBUG(("hidden"));
  EXPECT_EQ(g_out, "");
}

TEST_F(Log, SetLogsUnderTheOldSetting) {
  cx_log_set("3");  // a debug line, judged under "2": silent
  EXPECT_EQ(g_out, "");
  cx_log_set("1");  // judged under "3"
  EXPECT_NE(g_out.find(":cx_log_set"), std::string::npos) << g_out;
  // The message is 23 characters with its newline. Only this tail is compared, since the prefix
  // before it holds a changing time.
  EXPECT_EQ(g_out.substr(g_out.size() - 23), "Setting log level to 1\n");
  g_out.clear();
  cx_log_set("4");  // judged under "1": silent
  EXPECT_EQ(g_out, "");
}

TEST_F(Log, HexDump) {
  cx_hexdump("", 0);
  // Without data no offset is written: 48 columns of hex, 2 between and 16 of text make 66 spaces.
  EXPECT_EQ(g_out, std::string(66, ' ') + "\n");

  g_out.clear();
  cx_hexdump("A\n", 2);
  // Two bytes leave 14 hex cells of three columns and 14 text columns to pad, which keeps the text
  // column in place. The newline byte shows as a dot.
  EXPECT_EQ(g_out, "0000   41 0a " + std::string(14 * 3, ' ') + "  A." + std::string(14, ' ') + "\n");

  g_out.clear();
  const char seventeen[] = "0123456789abcdef\x7f";
  cx_hexdump(seventeen, 17);
  EXPECT_EQ(g_out,
            "0000   30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66   0123456789abcdef\n"
            "0010   7f " + std::string(15 * 3, ' ') + "  ." + std::string(15, ' ') + "\n");

  // Exactly one full line: no empty line after it.
  g_out.clear();
  // Bytes from 0xf0 up show that the dump treats data as unsigned: two digits each, and a dot in
  // the text.
  unsigned char full[16];
  for (int i = 0; i < 16; i++) full[i] = (unsigned char) (0xf0 + i);
  cx_hexdump(full, 16);
  EXPECT_EQ(g_out, "0000   f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff   ................\n");
}

TEST_F(Log, HexDumpOffsetsWrapAfterFourDigits) {
  // The 32 extra bytes make two more lines, at offsets 0x10000 and 0x10010, whose fifth digit is
  // dropped.
  std::string data(65536 + 32, ' ');
  cx_hexdump(data.data(), data.size());
  // Offset, gap, hex cells, gap, text and newline: 74 characters, so line n starts at 74 * n.
  const size_t line = 4 + 3 + 48 + 2 + 16 + 1;
  ASSERT_EQ(g_out.size(), line * (data.size() / 16));
  EXPECT_EQ(g_out.substr(0, 4), "0000");
  EXPECT_EQ(g_out.substr(line * 0xabc, 4), "abc0");
  EXPECT_EQ(g_out.substr(line * 4095, 4), "fff0");
  EXPECT_EQ(g_out.substr(line * 4096, 4), "0000");
  EXPECT_EQ(g_out.substr(line * 4097, 4), "0010");
}

// What passes through the networking library may hold a secret: at the
// most detailed level its log lines name lengths and positions, never the
// bytes.
TEST_F(Log, NoSecretReachesTheLogAtAnyLevel) {
  cx_log_set("4");
  cx_mgr mgr;
  cx_mgr_init(&mgr);
  cx_connection *lsn = cx_http_listen(&mgr, "http://127.0.0.1:0", nullptr, nullptr);
  ASSERT_NE(lsn, nullptr);
  // Makes a connection without a socket and links it into the manager's list by hand, so a
  // protocol handler can be driven with no network behind it.
  auto conn = [&](void (*pfn)(cx_connection *, int, void *, void *)) {
    cx_connection *c = cx_alloc_conn(&mgr);
    c->next = mgr.conns;
    mgr.conns = c;
    c->pfn = pfn;
    return c;
  };
  // Appends the bytes to the receive buffer and raises the read event, as if they had just
  // arrived.
  auto feed = [](cx_connection *c, const std::string &bytes) {
    cx_iobuf_add(&c->recv, c->recv.len, bytes.data(), bytes.size(), CX_IO_SIZE);
    cx_call(c, CX_EV_READ, nullptr);
  };
  const std::string secret = "hunter2";
  struct {
    const char *what;
    std::function<void()> run;
  } cases[] = {
      {"malformed head with a password",
       [&] { feed(conn(lsn->pfn), "GET / HTTP/1.1\r\nAuthorization: Bearer " + secret + "\r\n\x01\r\n\r\n"); }},
      {"certificate text that does not parse",
       [&] {
         std::string pem = "-----BEGIN CERTIFICATE-----\n" + secret + "\n-----END CERTIFICATE-----\n";
         cx_tls_opts o = {};
         o.cert = pem.c_str();
         cx_tls_init(conn(nullptr), &o);
       }},
      {"WebSocket frame sent", [&] { cx_ws_send(conn(cx_ws_cb), secret.data(), secret.size(), CX_WS_OP_TEXT); }},
      {"MQTT message sent",
       [&] { cx_mqtt_pub(conn(nullptr), cx_str_s("t"), cx_str_n(secret.data(), secret.size()), 0, false); }},
      {"MQTT message received",
       [&] {
         cx_connection *c = cx_mqtt_connect(&mgr, "mqtt://127.0.0.1:1", nullptr, nullptr, nullptr);
         ASSERT_NE(c, nullptr);
         // A QoS 0 PUBLISH whose length 0x0a covers two bytes of topic length, "t" and the seven
         // bytes of the secret. The explicit 5 keeps the zero byte in the string.
         feed(c, std::string("\x30\x0a\x00\x01t", 5) + secret);
       }},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.what);
    g_out.clear();
    tc.run();
    EXPECT_NE(g_out, "");  // something was logged
    EXPECT_EQ(g_out.find(secret), std::string::npos) << g_out;
  }
  cx_mgr_free(&mgr);
}

// Text a peer sent reaches a log line with its control characters and
// stray bytes shown as escapes: it can neither drive the terminal nor
// start a line of its own.
TEST_F(Log, PeerTextIsShownNotSent) {
  cx_log_set("4");
  cx_mgr mgr;
  cx_mgr_init(&mgr);
  auto feed = [](cx_connection *c, const std::string &bytes) {
    cx_iobuf_add(&c->recv, c->recv.len, bytes.data(), bytes.size(), CX_IO_SIZE);
    cx_call(c, CX_EV_READ, nullptr);
  };
  struct {
    const char *what;
    const char *url;
    std::string bytes, shown;
  } cases[] = {
      // Topics are UTF-8 (a stray byte makes the packet malformed), but
      // control characters, C1 among them, are UTF-8 too.
      {"MQTT topic received", "mqtt://127.0.0.1:1",
       std::string("\x30\x0b\x00\x08\x1b[2J\nx\xc2\x9b!", 13), "[\\x1b[2J\\nx\\u009b] -> 1 bytes"},
      // A head holds no C0 control: such an answer closes unlogged.
      {"WebSocket handshake answer", "ws://127.0.0.1:1", "HTTP/1.1 40\x9b\xc2\x9b\r\n\r\n",
       "WS handshake error: HTTP/1.1 40\\x9b\\u009b\\r"},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.what);
    cx_connection *c = std::string(tc.url).rfind("ws", 0) == 0
                           ? cx_ws_connect(&mgr, tc.url, nullptr, nullptr, nullptr)
                           : cx_mqtt_connect(&mgr, tc.url, nullptr, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    g_out.clear();
    feed(c, tc.bytes);
    EXPECT_NE(g_out.find(tc.shown), std::string::npos) << g_out;
    for (char bad : {'\x1b', '\x9b'}) EXPECT_EQ(g_out.find(bad), std::string::npos) << g_out;
  }
  cx_mgr_free(&mgr);
}

// The default output function writes to standard output; a null function
// brings it back.
TEST(LogDefault, WritesToStandardOutput) {
  cx_log_set_fn(nullptr);
  // Text still buffered from before would otherwise end up in the captured output.
  fflush(stdout);
  testing::internal::CaptureStdout();
  cx_hexdump("Z", 1);
  fflush(stdout);
  std::string got = testing::internal::GetCapturedStdout();
  EXPECT_EQ(got, "0000   5a " + std::string(45, ' ') + "  Z" + std::string(15, ' ') + "\n");
}

}  // namespace
