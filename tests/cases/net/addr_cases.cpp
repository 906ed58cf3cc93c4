// Numeric address parsing and printing, byte order and the IPv4 access
// list.
#include "cases.h"
#include <stdio.h>
#include <string.h>

#include <string>

#include "cx.h"

namespace {

// Expected text built here from the raw bytes, independent of cx_ntoa.
std::string bytes_text(const cx_addr &a) {
  char buf[64];
  if (!a.is_ip6) {
    const uint8_t *b = (const uint8_t *) &a.ip;
    snprintf(buf, sizeof(buf), "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return buf;
  }
  std::string s;
  for (int k = 0; k < 8; k++) {
    // Each group is two bytes, high byte first, printed without leading zeros: fe 80 gives "fe80"
    // and 00 01 gives "1". Runs of zero groups are not shortened, so the wanted texts in the cases
    // must list all eight groups.
    snprintf(buf, sizeof(buf), "%s%x", k ? ":" : "", (a.ip6[2 * k] << 8) | a.ip6[2 * k + 1]);
    s += buf;
  }
  return s;
}

// The 0xab fill makes a byte that the parser should have set but left alone show up in the
// compared text. is_ip6 is then set properly, since 0xab is no valid bool, and the port gets a
// value that the cases can recognise afterwards.
cx_addr filled() {
  cx_addr a;
  memset(&a, 0xab, sizeof(a));
  a.is_ip6 = false;
  a.port = 0x1234;
  return a;
}

// The address in memory order, read here with sscanf, not the library.
uint32_t ip4(const char *text) {
  // Each field starts out of range, so one that sscanf does not fill also fails the check against
  // 256 below.
  unsigned b[4] = {256, 256, 256, 256};
  CASE_EQ(sscanf(text, "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]), 4, vc::show(text));
  uint8_t bytes[4];
  for (int k = 0; k < 4; k++) {
    CASE_TRUE(b[k] < 256u, vc::show(text));
    bytes[k] = (uint8_t) b[k];
  }
  uint32_t ip;
  memcpy(&ip, bytes, sizeof(ip));
  return ip;
}

// Each text is parsed into a pre-filled address and compared through bytes_text. A double colon
// stands for as many zero groups as are missing from eight: "fe80::1:2" has three groups, so five
// zeros go between fe80 and 1.
void Addr_ParsesNumericAddresses() {
  const struct {
    const char *text;
    bool ip6;
    const char *want;
  } cases[] = {
      {"", false, "0.0.0.0"},
      {"localhost", false, "127.0.0.1"},
      {"LocalHost", false, "127.0.0.1"},
      {"127.0.0.1", false, "127.0.0.1"},
      {"0.0.0.0", false, "0.0.0.0"},
      {"001.2.3.4", false, "1.2.3.4"},
      {"255.255.255.255", false, "255.255.255.255"},
      {"::1", true, "0:0:0:0:0:0:0:1"},
      {"[::1]", true, "0:0:0:0:0:0:0:1"},
      {"::", true, "0:0:0:0:0:0:0:0"},
      {"1::", true, "1:0:0:0:0:0:0:0"},
      {"fe80::1:2", true, "fe80:0:0:0:0:0:1:2"},
      {"2001:DB8::8:800:200c:417A", true, "2001:db8:0:0:8:800:200c:417a"},
      {"1:2:3:4:5:6:7:8", true, "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", true, "1:2:3:4:5:6:7:0"},
      {"0001:0:00:000::ffff", true, "1:0:0:0:0:0:0:ffff"},
      {"::ffff:10.0.0.1", true, "0:0:0:0:0:ffff:a00:1"},
      {"[::FFFF:10.0.0.1]", true, "0:0:0:0:0:ffff:a00:1"},
  };
  for (const auto &c : cases) {
    cx_addr a = filled();
    // A failed parse ends the case, because the checks below would only compare the filler.
    if (!CASE_TRUE(cx_aton(cx_str_s(c.text), &a), vc::show(c.text))) return;
    CASE_EQ(a.is_ip6, c.ip6, vc::show(c.text));
    CASE_EQ(bytes_text(a), c.want, vc::show(c.text));
    CASE_EQ(a.port, 0x1234, vc::show(c.text));  // the port is never written
  }
  // The IPv4-mapped form carries the IPv4 address in ip too.
  cx_addr m = filled();
  if (!CASE_TRUE(cx_aton(cx_str_s("::ffff:10.0.0.1"), &m))) return;
  // The last two groups, a00:1, are the bytes 0a 00 00 01, the same four that ip4 builds.
  CASE_EQ(m.ip, ip4("10.0.0.1"));
}

void Addr_RejectsMalformedAddresses() {
  const char *cases[] = {
      "256.1.1.1", "1.2.3", "1.2.3.4.", ".1.2.3", "1..2.3", "1.2.3.4.5", "1.2.3.a", "1.2.3.1000",
      " 1.2.3.4", "localhost2", "local",
      ":::1", "12345::", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8::", "fe80::1%eth0",
      "1:2:3:4:5:6:7",  // too few groups without a double colon
      "1::2::3", ":1::2", "1::2:", ":", "[::1", "[]", "[::1]x", "::ffff:1.2.3", "::fffe:1.2.3.4", "g::1",
  };
  for (const char *text : cases) {
    // The copy is taken before the call and the whole struct compared after it, so groups parsed
    // ahead of the fault must not reach the caller's address.
    cx_addr a = filled(), before = a;
    CASE_TRUE(!(cx_aton(cx_str_s(text), &a)), vc::show(text));
    CASE_EQ(memcmp(&a, &before, sizeof(a)), 0, vc::show(text) + ": written on failure");
  }
  // A view stops where it says, even inside a longer buffer.
  cx_addr a = filled();
  if (!CASE_TRUE(cx_aton(cx_str_n("10.0.0.1:80", 8), &a))) return;
  CASE_EQ(a.ip, ip4("10.0.0.1"));
}

void Addr_PrintsAddressAndPort() {
  const struct {
    const char *text;
    uint16_t port;
    const char *ntoa, *straddr;
  } cases[] = {
      {"10.0.0.1", 80, "10.0.0.1", "10.0.0.1:80"},
      {"255.255.255.255", 65535, "255.255.255.255", "255.255.255.255:65535"},
      {"::1", 8000, "0:0:0:0:0:0:0:1", "[0:0:0:0:0:0:0:1]:8000"},
      {"fe80::abcd:1", 0, "fe80:0:0:0:0:0:abcd:1", "[fe80:0:0:0:0:0:abcd:1]:0"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 1,
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:1"},
  };
  for (const auto &c : cases) {
    cx_addr a = filled();
    if (!CASE_TRUE(cx_aton(cx_str_s(c.text), &a), vc::show(c.text))) return;
    // The port field holds network order, so the host value is converted before printing; cx_aton
    // leaves the port alone and it has to be set here.
    a.port = cx_htons(c.port);
    char buf[64];
    CASE_EQ(cx_ntoa(&a, buf, sizeof(buf)), buf);
    CASE_EQ(buf, c.ntoa);
    CASE_EQ(cx_straddr(&a, buf, sizeof(buf)), buf);
    CASE_EQ(buf, c.straddr);
  }
  // Output is cut to the buffer and stays terminated.
  cx_addr a = filled();
  if (!CASE_TRUE(cx_aton(cx_str_s("::1"), &a))) return;
  a.port = cx_htons(80);
  // Eight bytes leave room for seven characters and the terminator. "0:0:0:0:0:0:0:1" is therefore
  // cut to "0:0:0:0", and with the port form the opening bracket takes one of the seven places.
  char small[8];
  CASE_EQ(cx_ntoa(&a, small, sizeof(small)), "0:0:0:0");
  CASE_EQ(cx_straddr(&a, small, sizeof(small)), "[0:0:0:");
}

void Addr_ByteOrderFollowsMemoryNotHost() {
  const uint8_t b4[4] = {0x01, 0x02, 0x03, 0x04}, b2[2] = {0x12, 0x34};
  uint32_t x;
  uint16_t y;
  memcpy(&x, b4, 4);
  memcpy(&y, b2, 2);
  // On a little-endian host x holds 0x04030201 before the call; on a big-endian one it already
  // equals the result.
  CASE_EQ(cx_ntohl(x), 0x01020304u);
  CASE_EQ(cx_ntohs(y), 0x1234);
  uint32_t net = cx_htonl(0xc0a80102u);
  uint16_t port = cx_htons(8080);
  // The opposite direction is checked on the stored bytes, not on the integer, whose value depends
  // on the host. 8080 is 0x1f90, so its bytes are 1f 90.
  CASE_EQ(memcmp(&net, "\xc0\xa8\x01\x02", 4), 0);
  CASE_EQ(memcmp(&port, "\x1f\x90", 2), 0);
  CASE_EQ(net, ip4("192.168.1.2"));
}

void Addr_AccessList() {
  const struct {
    const char *acl, *ip;
    int want;
  } cases[] = {
      {"", "1.2.3.4", 1},
      {"-0.0.0.0/0,+192.168.0.0/16", "192.168.1.2", 1},
      {"-0.0.0.0/0,+192.168.0.0/16", "10.1.1.1", 0},
      {"+10.0.0.0/8", "11.0.0.1", 0},
      {"+10.0.0.0/8", "10.255.0.1", 1},
      {"+192.168.1.0/24", "192.168.1.77", 1},
      {"+192.168.1.0/24", "192.168.2.1", 0},
      {"+0.0.0.0/0", "8.8.8.8", 1},
      {"+0.0.0.0/0,-10.0.0.0/8", "10.1.2.3", 0},  // later entries override
      {"+0.0.0.0/0,-10.0.0.0/8", "11.1.2.3", 1},
      {"+10.0.0.1", "10.0.0.1", 1},  // no prefix length: one host
      {"+10.0.0.1", "10.0.0.2", 0},
      {"+10.0.0.1/8", "10.0.0.1", 0},  // host bits never match
      {"+10.0.0.0/", "10.0.0.0", 1},
      {"+10.0.0.0/8 trailing", "10.0.0.5", 1},
      {"+10.0.0.0/8,", "10.0.0.5", 1},
      {"*10.0.0.0/8", "10.0.0.1", -1},
      {"+10.0.0.0/8,x", "10.0.0.1", -1},
      {"+10.0.0.0/8,,+1.1.1.1", "10.0.0.1", -1},
      {"+10.0.0/8", "10.0.0.1", -2},
      {"+10.0.0.0/33", "10.0.0.1", -2},
      {"+256.0.0.0/8", "10.0.0.1", -2},
      {"+-1.0.0.0/8", "10.0.0.1", -2},
      {"+99999999999999999999.0.0.0/8", "10.0.0.1", -2},
      {"+", "10.0.0.1", -2},
  };
  for (const auto &c : cases) {
    CASE_EQ(cx_check_ip_acl(cx_str_s(c.acl), ip4(c.ip)), c.want, vc::show(c.acl) + " / " + vc::show(c.ip));
  }
  // The list is a view: text after it is not read.
  const char *text = "+10.0.0.0/8,-10.0.0.0/8";
  CASE_EQ(cx_check_ip_acl(cx_str_n(text, 11), ip4("10.1.1.1")), 1);
}

}  // namespace

// The case functions have internal linkage and are referred to only here, so a new one needs its
// own row.
VC_GROUP(addr_cases,
         {"Addr", "ParsesNumericAddresses", Addr_ParsesNumericAddresses},
         {"Addr", "RejectsMalformedAddresses", Addr_RejectsMalformedAddresses},
         {"Addr", "PrintsAddressAndPort", Addr_PrintsAddressAndPort},
         {"Addr", "ByteOrderFollowsMemoryNotHost", Addr_ByteOrderFollowsMemoryNotHost},
         {"Addr", "AccessList", Addr_AccessList});
