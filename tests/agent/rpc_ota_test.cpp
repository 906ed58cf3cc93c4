// The firmware update as the cloud drives it on a running simulator:
// progress notifications, replies and the update's states.
#include <ctype.h>
#include <mbedtls/sha256.h>
#include <stdio.h>

#include <chrono>
#include <string>
#include <vector>

#include "../../src/agent/agent_internal.h"
#include "test_cloud.h"

namespace {

using vt::CloudTest;
using vt::json_string;

// Notifications are compared as whole text, so member order and spacing count too. The percent is
// put in unquoted: "25" becomes a number and "null" the JSON null that ends an update.
std::string progress(const std::string &percent) {
  return "{\"method\":\"State.Set\",\"params\":{\"ota\":{\"percent\":" + percent + "}}}";
}

// 250 bytes of Base64: 332 'A's and "AA==" decode to 249 + 1.
const std::string kChunk250 = "\"" + std::string(332, 'A') + "AA==\"";

// The whole path of one update: OTA.Begin, OTA.Write until the announced size is reached, OTA.End,
// with the reply to each call checked before the notification it causes. The expected texts differ
// from step to step, so the waits must keep the order of the calls.
TEST_F(CloudTest, UpdateReportsProgressInPercent) {
  start_linked();
  std::string reply = cloud.call("OTA.Begin", "{\"size\":1000}");
  EXPECT_TRUE(vt::json_is_true(reply, "$.result")) << reply;
  EXPECT_EQ(cloud.wait_notification("State.Set"), progress("0"));
  // Each chunk adds 250 of 1000 bytes, so the percent rises by 25. The fourth fills the announced
  // size exactly, without which OTA.End would answer "image incomplete".
  for (const char *percent : {"25", "50", "75", "100"}) {
    SCOPED_TRACE(percent);
    reply = cloud.call("OTA.Write", "{\"data\":" + kChunk250 + "}");
    EXPECT_EQ(vt::json_keys(reply, "$.result"), std::vector<std::string>{"queued"}) << reply;
    EXPECT_EQ(vt::json_value(reply, "$.result.queued"), 250);
    EXPECT_EQ(cloud.wait_notification("State.Set"), progress(percent));
  }
  reply = cloud.call("OTA.End");
  EXPECT_TRUE(vt::json_is_true(reply, "$.result")) << reply;
  EXPECT_EQ(cloud.wait_notification("State.Set"), progress("null"));
  EXPECT_TRUE(sim.wait_output("Finished OTA")) << sim.output();
  // The exact counts show that the parameters are logged as they were sent, and that each of the
  // four chunks is logged once.
  EXPECT_EQ(sim.count("Starting OTA: {\"size\":1000}"), 1u) << sim.output();
  EXPECT_EQ(sim.count("OTA write: got 250 bytes"), 4u);
}

TEST_F(CloudTest, UpdateStates) {
  start_linked();
  // The rows share one simulator, so each starts from the state the rows before it left, and
  // moving a row changes what later ones should get. With size 6, for example, a chunk of 8 bytes
  // is refused, the next 2 bytes are taken, and OTA.End then fails with 2 of 6 written. That ends
  // the update, so the OTA.Write after it is told to call OTA.Begin again.
  const struct {
    const char *method, *params;
    int code;  // 0: success
    const char *message;
  } steps[] = {
      {"OTA.Write", "{\"data\":\"AAAA\"}", 400, "call OTA.Begin"},
      {"OTA.Begin", "{}", 0, ""},  // no size: nothing starts
      {"OTA.Write", "{\"data\":\"AAAA\"}", 400, "call OTA.Begin"},
      {"OTA.Begin", "{\"size\":-5}", -32602, "size must not be negative"},
      {"OTA.Begin", "{\"size\":-0.5}", -32602, "size must not be negative"},
      {"OTA.Begin", "{\"size\":5,\"sha256\":\"zz\"}", -32602, "sha256 must be 64 hex digits"},
      {"OTA.Begin", "{\"size\":5,\"sha256\":5}", -32602, "sha256 must be 64 hex digits"},
      {"OTA.Write", "{\"data\":\"AAAA\"}", 400, "call OTA.Begin"},  // none of them started one
      {"OTA.Begin", "{\"size\":6}", 0, ""},
      {"OTA.Begin", "{\"size\":100}", 400, "already in progress"},
      {"OTA.Write", "{\"data\":5}", -32602, "data required"},
      {"OTA.Write", "{}", -32602, "data required"},
      {"OTA.Write", "{\"data\":\"AAA\"}", -32602, "data is not Base64"},
      {"OTA.Write", "{\"data\":\"A!AA\"}", -32602, "data is not Base64"},
      {"OTA.Write", "{\"data\":\"A===\"}", -32602, "data is not Base64"},
      {"OTA.Write", "{\"data\":\"AA==AAAA\"}", -32602, "data is not Base64"},
      {"OTA.Write", "{\"data\":\"AA\\/A\"}", -32602, "data is not Base64"},
      {"OTA.Write", "{\"data\":\"AAAAAAAAAAA=\"}", 400, "data past the announced size"},  // 8 of 6
      {"OTA.Write", "{\"data\":\"AAA=\"}", 0, ""},                                        // 2 bytes
      {"OTA.End", "", 400, "image incomplete"},
      {"OTA.Write", "{\"data\":\"AAAA\"}", 400, "call OTA.Begin"},  // a failed end ends it too
      {"OTA.Begin", "{\"size\":3}", 0, ""},
      {"OTA.Write", "{\"data\":\"AAAA\"}", 0, ""},
      {"OTA.End", "", 0, ""},
      {"OTA.End", "", 0, ""},  // also with nothing in progress
      {"OTA.Begin", "{\"size\":10}", 0, ""},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(std::string(s.method) + " " + s.params);
    std::string reply = cloud.call(s.method, s.params);
    // Success has two shapes: OTA.Begin and OTA.End answer true, OTA.Write answers with the number
    // of bytes queued. Either is accepted here, as the table does not say which one a row expects.
    if (s.code == 0) {
      EXPECT_TRUE(vt::json_is_true(reply, "$.result") ||
                  vt::json_value(reply, "$.result.queued") > 0)
          << reply;
    } else {
      EXPECT_EQ(vt::json_value(reply, "$.error.code"), s.code) << reply;
      EXPECT_EQ(json_string(reply, "$.error.message"), s.message);
    }
  }
}

// An image shorter or longer than announced: the write past the size is
// refused whole (no percent over 100) and the end reports the shortfall.
TEST_F(CloudTest, UpdateHoldsToItsAnnouncedSize) {
  start_linked({"--flash-delay", "0"});
  // Everything below needs an open update, so a failed OTA.Begin stops the test here.
  ASSERT_TRUE(vt::json_is_true(cloud.call("OTA.Begin", "{\"size\":100000}"), "$.result"));
  EXPECT_EQ(cloud.wait_notification("State.Set"), progress("0"));
  // 3 of 100000 bytes is 0.003 percent, cut to 0. The accepted chunk still sends its notification,
  // so a second "0" follows the one from OTA.Begin.
  EXPECT_EQ(vt::json_value(cloud.call("OTA.Write", "{\"data\":\"AAAA\"}"), "$.result.queued"), 3);
  EXPECT_EQ(cloud.wait_notification("State.Set"), progress("0"));
  std::string reply = cloud.call("OTA.End");
  EXPECT_EQ(vt::json_value(reply, "$.error.code"), 400) << reply;
  EXPECT_EQ(json_string(reply, "$.error.message"), "image incomplete");
  // The error carries both numbers, from which the caller can tell that 99997 bytes are lacking.
  EXPECT_EQ(vt::json_value(reply, "$.error.data.size"), 100000);
  EXPECT_EQ(vt::json_value(reply, "$.error.data.written"), 3);
  // A failed OTA.End also sends the closing null. The update is over by then, which is why the
  // OTA.Begin below is accepted without anything in between.
  EXPECT_EQ(cloud.wait_notification("State.Set"), progress("null"));

  ASSERT_TRUE(vt::json_is_true(cloud.call("OTA.Begin", "{\"size\":1}"), "$.result"));
  EXPECT_EQ(cloud.wait_notification("State.Set"), progress("0"));
  // 250 bytes against an announced size of 1. The refusal must leave the written count at 0, or
  // the single byte sent next would not fit any more.
  reply = cloud.call("OTA.Write", "{\"data\":" + kChunk250 + "}");
  EXPECT_EQ(json_string(reply, "$.error.message"), "data past the announced size") << reply;
  EXPECT_EQ(vt::json_value(reply, "$.error.data.chunk"), 250);
  reply = cloud.call("OTA.Write", "{\"data\":\"AA==\"}");
  EXPECT_EQ(vt::json_value(reply, "$.result.queued"), 1) << reply;
  EXPECT_EQ(cloud.wait_notification("State.Set"), progress("100"));  // the refused chunk sent none
  EXPECT_TRUE(vt::json_is_true(cloud.call("OTA.End"), "$.result"));
  // "AA==" decodes to one zero byte. The expected string is built from a count and a character
  // because a zero byte would end a C string literal at length 0.
  EXPECT_EQ(vt::read_file(data.file("velvo.ota")), std::string(1, '\0'));
}

// The update area: the image received is kept in velvo.ota; with a
// SHA-256 announced, OTA.End checks it (in any case of hex digits).
TEST_F(CloudTest, UpdateAreaKeepsTheImageAndChecksItsHash) {
  start_linked({"--flash-delay", "0"});
  std::string image;
  // The bytes start 7, 38, 69 and repeat every 256. Chunks of 1000 therefore begin with different
  // values (7, 31, 55), so chunks stored in the wrong order would not compare equal.
  for (int i = 0; i < 3000; i++) image += (char) (i * 31 + 7);
  unsigned char h[32];
  mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(image.data()), image.size(), h, 0);
  char hex[65];
  // Each call writes two digits and a terminator, which the next call overwrites. The last one
  // starts at 62 and ends with its terminator at hex[64], hence 65 characters. The digits are
  // upper case to show that OTA.Begin takes them so.
  for (int i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02X", h[i]);
  const struct {
    const char *what;
    std::string sha;  // "" for none
    bool ok;
  } cases[] = {{"no hash", "", true}, {"its hash", hex, true}, {"another hash", std::string(64, 'a'), false}};
  // All cases run on one simulator, so each OTA.Begin also shows that the update before it has
  // ended. The failing case is last, and the call after the loop checks the same for it.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string begin = "{\"size\":3000" + (c.sha.empty() ? "" : ",\"sha256\":\"" + c.sha + "\"") + "}";
    ASSERT_TRUE(vt::json_is_true(cloud.call("OTA.Begin", begin), "$.result"));
    for (size_t off = 0; off < image.size(); off += 1000) {  // three chunks
      // The division comes first: 333 * 4 + 8 = 1340 characters. 1000 bytes encode to 334 groups
      // of 4, which is 1336, plus the terminator.
      std::vector<char> enc(1000 / 3 * 4 + 8);
      // The length is always 1000, which holds only while the image size is a multiple of 1000.
      // Another size would make the last chunk read past the image.
      cx_base64_encode(reinterpret_cast<const unsigned char *>(image.data() + off), 1000, enc.data());
      std::string reply = cloud.call("OTA.Write", "{\"data\":\"" + std::string(enc.data()) + "\"}");
      EXPECT_EQ(vt::json_value(reply, "$.result.queued"), 1000) << reply;
    }
    std::string reply = cloud.call("OTA.End");
    if (c.ok) {
      EXPECT_TRUE(vt::json_is_true(reply, "$.result")) << reply;
    } else {
      EXPECT_EQ(vt::json_value(reply, "$.error.code"), 400) << reply;
      EXPECT_EQ(json_string(reply, "$.error.message"), "image check failed: SHA-256 mismatch");
      EXPECT_EQ(json_string(reply, "$.error.data.expected"), c.sha);
      // The device reports the hash it computed in lower case, whereas the expected hash comes
      // back as it was announced, so the upper-case text is converted before the comparison.
      std::string lower = hex;
      for (char &ch : lower) ch = (char) tolower((unsigned char) ch);
      EXPECT_EQ(json_string(reply, "$.error.data.received"), lower);
    }
    // The notifications are read only after all calls of the case. All five must be taken here, or
    // the next case would begin with one left over. 1000 of 3000 bytes is 33.3 percent, cut to 33,
    // and the closing null comes after a failed check as well.
    EXPECT_EQ(cloud.wait_notification("State.Set"), progress("0"));
    for (const char *pct : {"33", "66", "100", "null"}) EXPECT_EQ(cloud.wait_notification("State.Set"), progress(pct));
    // Compared in the failing case too: a hash mismatch fails the call but leaves the received
    // image in the file.
    EXPECT_EQ(vt::read_file(data.file("velvo.ota")), image);
  }
  // The update ended even after a failed check: a new one begins.
  EXPECT_TRUE(vt::json_is_true(cloud.call("OTA.Begin", "{\"size\":1}"), "$.result"));
}

// Each chunk waits as long as the setting says.
TEST_F(CloudTest, FlashDelayIsASetting) {
  start_linked({"--flash-delay", "400"});
  ASSERT_TRUE(vt::json_is_true(cloud.call("OTA.Begin", "{\"size\":9}"), "$.result"));
  // The steady clock does not jump when the host's time is set. It starts after OTA.Begin, so only
  // the writes are measured.
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; i++) cloud.call("OTA.Write", "{\"data\":\"AAAA\"}");
  // Three chunks of 400 ms make 1200 ms, which shows that the reply to a write comes only after
  // its delay. There is no upper bound, since that would depend on the load of the machine.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1200));
  EXPECT_TRUE(vt::json_is_true(cloud.call("OTA.End"), "$.result"));
}

// Calls the calculation directly, without a simulator. 999 of 1000 gives 99 and not 100, so 100 is
// reported only for a complete image. 150 of 100 gives 150: the function does not limit its
// result, and it is the refusal of writes past the size that keeps notifications at 100 or below.
// 22000000 * 100 is 2200000000, more than an int32_t holds, so the product needs a wider type.
TEST(OtaPercent, TruncatesWithoutOverflow) {
  const struct {
    int32_t written, size;
    int percent;
  } cases[] = {
      {250, 1000, 25}, {999, 1000, 99}, {150, 100, 150}, {0, 7, 0},
      {22000000, 30000000, 73},  // the product passes 2^31
      {INT32_MAX, INT32_MAX, 100},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(velvo::ota_percent(c.written, c.size), c.percent) << c.written << "/" << c.size;
  }
}

}  // namespace
