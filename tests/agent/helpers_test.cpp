// The agent's small pure parts: Base64 and the public key token, build time
// conversion, chip identifier, application name, link policy, free memory
// figure and the device clock.
#include <string.h>
#include <time.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "../../src/agent/agent_internal.h"
#include "../../src/port/posix/posix_port.h"
#include "velvo_port.h"

namespace {

// The safe form drops the padding and writes 9, + and / as 99, 92 and 93, so 9 is its escape
// character. The bytes fb ff give "+/8=" in plain form and "92938" in safe form.
TEST(AgentBase64, PlainAndSafeForms) {
  const struct {
    std::string in;
    bool safe;
    const char *out;
  } cases[] = {
      {"abc", false, "YWJj"},     {"a", false, "YQ=="},         {"a", true, "YQ"},
      {"\xfb\xff", false, "+/8="}, {"\xfb\xff", true, "92938"},   {"\xf7", true, "99w"},
      {"\xf7\xdf\xbe", true, "99999292"}, {"", true, ""},
  };
  for (const auto &c : cases) {
    char out[64];
    // With no zero byte left in the buffer, the string comparison holds only if b64enc writes the
    // terminator itself. The returned length leaves the terminator out.
    memset(out, 'x', sizeof(out));
    int n = velvo::b64enc(reinterpret_cast<const unsigned char *>(c.in.data()),
                          (int) c.in.size(), out, c.safe);
    EXPECT_STREQ(out, c.out) << c.in;
    EXPECT_EQ(n, (int) strlen(c.out));
  }
}

// Undoes the safe form and the Base64 text: the bytes behind a token.
std::string token_bytes(const std::string &token) {
  std::string b64;
  for (size_t i = 0; i < token.size(); i++) {
    if (token[i] != '9') {
      b64 += token[i];
      continue;
    }
    char code = ++i < token.size() ? token[i] : '?';
    // A broken or cut-off escape becomes '?', which is outside the Base64 alphabet, so it cannot
    // pass for a valid character. "92938" turns into "+/8", and the padding below makes it "+/8=".
    b64 += code == '9' ? '9' : code == '2' ? '+' : code == '3' ? '/' : '?';
  }
  while (b64.size() % 4 != 0) b64 += '=';
  // Room enough, as four characters decode to at most three bytes; the decoder's count then trims
  // the string.
  std::string out(b64.size(), '\0');
  int n = cx_base64_decode(b64.data(), (int) b64.size(), out.data());
  out.resize((size_t) n);
  return out;
}

TEST(AgentBase64, PublicKeysAreRandomLettersAndDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; i++) {
    // 16 random bytes take 22 Base64 characters without padding. Escaping at most doubles that to
    // 44, and the terminator makes 45.
    char key[45];
    memset(key, 'x', sizeof(key));
    velvo::gen_public_key(key);
    std::string token(key);
    EXPECT_GE(token.size(), 22u);
    EXPECT_LE(token.size(), 44u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789"),
              std::string::npos)
        << token;
    EXPECT_EQ(token_bytes(token).size(), 16u) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 20u);
}

// A null or a text without seconds gives the epoch, while an unknown month name counts as January.
// A one-digit day is padded with a space in the input and with a zero in the result.
TEST(AgentBuildTime, ConvertsCompilerDateAndTime) {
  const struct {
    const char *ts, *iso;
  } cases[] = {
      {"Feb  3 2021-04:05:06", "20210203-040506"}, {nullptr, "19700101-000000"},
      {"Feb  3 2021-04:05", "19700101-000000"},    {"Jan 12 2024-23:59:58", "20240112-235958"},
      {"Mar 12 2024-00:00:00", "20240312-000000"}, {"Apr 12 2024-00:00:00", "20240412-000000"},
      {"May 12 2024-00:00:00", "20240512-000000"}, {"Jun 12 2024-00:00:00", "20240612-000000"},
      {"Jul 12 2024-00:00:00", "20240712-000000"}, {"Aug 12 2024-00:00:00", "20240812-000000"},
      {"Sep 12 2024-00:00:00", "20240912-000000"}, {"Oct 12 2024-00:00:00", "20241012-000000"},
      {"Nov 12 2024-00:00:00", "20241112-000000"}, {"Dec 31 2024-00:00:00", "20241231-000000"},
      {"Xyz 31 2024-00:00:00", "20240131-000000"},
  };
  for (const auto &c : cases) {
    // Exactly fits the result: 8 digits, a dash, 6 digits and the terminator.
    char buf[16];
    velvo::asctimetoiso(buf, c.ts);
    EXPECT_STREQ(buf, c.iso) << (c.ts ? c.ts : "(null)");
  }
}

// Exact values are pinned, so a changed hash fails here even if it still gives the same result on
// every run. The inputs cover lengths 0, 8 and 17.
TEST(AgentDevice, ChipIdentifierIsFixedHash) {
  EXPECT_EQ(velvo::gci(), 0x14aacd80020b3ab9ULL);
  EXPECT_EQ(velvo::eha("", 0), 0x57d24c49e4f1bfa1ULL);
  EXPECT_EQ(velvo::eha("12345678", 8), 0x18d16be2c704c381ULL);
  EXPECT_EQ(velvo::eha("0123456789abcdefg", 17), 0x76346c45ae51f5c9ULL);
}

TEST(AgentDevice, FreeMemoryFigureStaysInRange) {
  // A single reading could not show a range; both bounds are inclusive, and ASSERT stops at the
  // first figure outside them.
  for (int i = 0; i < 2000; i++) {
    unsigned long ram = VelvoGetFreeRam();
    ASSERT_GE(ram, 25000u);
    ASSERT_LE(ram, 30000u);
  }
}

TEST(AgentDevice, ClockStepsWithoutTouchingHostOrUptime) {
  velvo_port_clock_start(VELVO_SIM_CLOCK_EPOCH);
  // Taken after the clock is started, so that uptime counts from this point.
  velvo::record_start_time();
  EXPECT_LT(velvo::device_time(), 5);
  time_t host_before = time(nullptr);
  // The argument is in milliseconds: 1700000000500 reads back as 1700000000 seconds, with a few
  // seconds of slack for a slow run.
  ASSERT_TRUE(velvo_port_set_time(1700000000500LL));
  EXPECT_GE(velvo::device_time(), 1700000000);
  EXPECT_LT(velvo::device_time(), 1700000005);
  // Uptime must not follow the step; a plain difference of device times would now be about 1.7
  // billion seconds.
  EXPECT_LT(velvo::velvo_get_uptime(), 5u);
  EXPECT_LE(time(nullptr) - host_before, 2);
  // Starting at 0 makes the device clock follow the host's again, which also keeps the stepped
  // time from later tests in this process. The two are read one after the other, so they may
  // differ by a second.
  velvo_port_clock_start(0);
  EXPECT_LE(llabs((long long) (velvo::device_time() - time(nullptr))), 1);
}

// Both slash kinds separate, and the last of either wins: "a\b/c" gives "c". A trailing slash
// leaves an empty name.
TEST(AgentLink, AppNameIsLastPathComponent) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"/home/dev/app/main.cpp", "main.cpp"}, {"C:\\src\\sketch.ino", "sketch.ino"},
      {"plain", "plain"},                     {"a\\b/c", "c"},
      {"dir/", ""},
  };
  for (const auto &c : cases) EXPECT_STREQ(velvo::app_name_of(c.in), c.out) << c.in;
}

TEST(AgentLink, PasswordTravelsOnlyOverTlsOrLoopback) {
  const struct {
    const char *url;
    bool allowed;
  } cases[] = {
      {"wss://cloud.example/api/v2/rpc", true}, {"ws://127.0.0.1:8000/api/v2/rpc", true},
      {"ws://127.9.9.9/api/v2/rpc", true},      {"ws://localhost:1/x", true},
      {"ws://[::1]:8000/api/v2/rpc", true},     {"ws://10.0.0.1/api/v2/rpc", false},
      {"ws://cloud.example/api/v2/rpc", false}, {"ws://0.0.0.0:80/", false},
      {"ws://[::2]/", false},                   {"ws:///api", false},
  };
  for (const auto &c : cases) EXPECT_EQ(velvo::link_allowed(c.url), c.allowed) << c.url;
}

}  // namespace
