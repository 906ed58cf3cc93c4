// Numeric addresses: parsing, printing, byte order and the IPv4 access
// list. Parsers fill a local copy and store it only when the text is valid.
#include <string.h>

#include "common/hex.h"
#include "core_internal.h"
#include "cx.h"

using cx_core::scan_int;
using velvo::detail::is_hex_digit;

namespace {

// Turns address text into bytes and back, and decides whether an IPv4 address passes a list of
// signed networks. cx_aton tries its parsers from the empty string to IPv6 and stops at the first
// that accepts. IPv4 addresses and ports are held in network byte order; cx_ntohl and cx_ntohs
// convert them where arithmetic or printing needs host order. The access list compares in host
// order against what parse_net yields.
constexpr size_t kNoDoubleColon = 42;

bool cx_atone(cx_str str, cx_addr *addr) {
  if (str.len > 0) return false;
  addr->ip = 0;
  memset(addr->ip6, 0, sizeof(addr->ip6));
  addr->is_ip6 = false;
  return true;
}

bool cx_atonl(cx_str str, cx_addr *addr) {
  static const uint8_t loopback[4] = {127, 0, 0, 1};
  if (cx_vcasecmp(&str, "localhost") != 0) return false;
  memcpy(&addr->ip, loopback, sizeof(loopback));
  addr->is_ip6 = false;
  return true;
}

// Dotted quad into four bytes; leading zeros are fine, empty parts are not.
bool parse_quad(cx_str str, uint8_t out[4]) {
  unsigned val = 0, dots = 0;
  uint8_t bytes[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < str.len; i++) {
    char c = str.ptr[i];
    if (c >= '0' && c <= '9') {
      val = val * 10 + (unsigned) (c - '0');
      // Checked after each digit, so val cannot overflow however many digits follow.
      if (val > 255) return false;
      bytes[dots] = (uint8_t) val;
    } else if (c == '.' && dots < 3 && i > 0 && str.ptr[i - 1] != '.') {
      dots++, val = 0;
    } else {
      return false;
    }
  }
  // With empty text dots is 0, so the test returns before reading the byte at len - 1.
  if (dots != 3 || str.ptr[str.len - 1] == '.') return false;
  memcpy(out, bytes, 4);
  return true;
}

bool cx_aton4(cx_str str, cx_addr *addr) {
  uint8_t bytes[4];
  if (!parse_quad(str, bytes)) return false;
  memcpy(&addr->ip, bytes, 4);
  addr->is_ip6 = false;
  return true;
}

bool cx_v4mapped(cx_str str, cx_addr *addr) {
  const char *s = str.ptr;
  uint8_t bytes[4];
  if (str.len < 14 || s[0] != ':' || s[1] != ':' || s[6] != ':') return false;
  for (size_t i = 2; i < 6; i++) {
    if (s[i] != 'f' && s[i] != 'F') return false;
  }
  if (!parse_quad(cx_str_n(s + 7, str.len - 7), bytes)) return false;
  memcpy(&addr->ip, bytes, 4);
  memset(addr->ip6, 0, 10);
  addr->ip6[10] = addr->ip6[11] = 0xff;
  memcpy(&addr->ip6[12], bytes, 4);
  addr->is_ip6 = true;
  return true;
}

bool cx_aton6(cx_str str, cx_addr *addr) {
  if (str.len > 2 && str.ptr[0] == '[') {
    if (str.ptr[str.len - 1] != ']') return false;
    str = cx_str_n(str.ptr + 1, str.len - 2);
  }
  if (cx_v4mapped(str, addr)) return true;
  const char *s = str.ptr;
  size_t len = str.len;
  // A lone colon may neither start nor end the text.
  if (len > 0 && s[0] == ':' && (len < 2 || s[1] != ':')) return false;
  if (len > 0 && s[len - 1] == ':' && (len < 2 || s[len - 2] != ':')) return false;
  uint8_t ip6[16] = {0};
  // n is the byte offset of the current group, j the index of its first digit, and dc the offset
  // where "::" stood. Offsets stop at 14, so the marker cannot be mistaken for one.
  size_t n = 0, j = 0, dc = kNoDoubleColon;
  for (size_t i = 0; i < len; i++) {
    if (is_hex_digit(s[i])) {
      if (i - j >= 4) return false;
      // Each digit re-reads its group from the start, so the last one leaves the full value: "1f"
      // stores 1, then 0x1f.
      unsigned long val = cx_unhexn(&s[j], i - j + 1);
      ip6[n] = (uint8_t) (val >> 8);
      ip6[n + 1] = (uint8_t) val;
    } else if (s[i] == ':') {
      j = i + 1;
      if (i > 0 && s[i - 1] == ':') {
        // Three colons in a row, or a second "::", are not an address.
        if ((i > 1 && s[i - 2] == ':') || dc != kNoDoubleColon) return false;
        dc = n;
      } else if (i > 0) {
        n += 2;
      }
      if (n > 14) return false;
      ip6[n] = ip6[n + 1] = 0;
    } else {
      return false;
    }
  }
  if (n < 14 && dc == kNoDoubleColon) return false;
  if (n < 14) {
    // Groups after "::" move to the end and the gap is zeroed. For "1::2", n and dc are both 2:
    // two bytes move from offset 2 to 14, then 12 bytes from offset 2 are cleared.
    memmove(&ip6[dc + 14 - n], &ip6[dc], n - dc + 2);
    memset(&ip6[dc], 0, 14 - n);
  }
  memcpy(addr->ip6, ip6, sizeof(ip6));
  addr->is_ip6 = true;
  return true;
}

// Matches "a.b.c.d" followed, when `with_prefix`, by "/n". Returns how
// many numbers were read, as scanf would.
int scan_network(cx_str s, long nums[5], bool with_prefix) {
  size_t pos = 0;
  int want = with_prefix ? 5 : 4;
  for (int k = 0; k < want; k++) {
    if (k > 0) {
      char sep = k == 4 ? '/' : '.';
      if (pos >= s.len || s.ptr[pos] != sep) return k;
      pos++;
    }
    if (!scan_int(s, &pos, &nums[k])) return k;
  }
  return want;
}

bool parse_net(cx_str spec, uint32_t *net, uint32_t *mask) {
  long n[5];
  if (scan_network(spec, n, true) != 5) {
    if (scan_network(spec, n, false) != 4) return false;
    n[4] = 32;
  }
  for (int k = 0; k < 4; k++) {
    if (n[k] < 0 || n[k] > 255) return false;
  }
  // A prefix of 0 is handled apart below because shifting a 32-bit value by 32 is undefined; 8
  // shifts by 24 and gives 0xff000000.
  if (n[4] < 0 || n[4] > 32) return false;
  *net = ((uint32_t) n[0] << 24) | ((uint32_t) n[1] << 16) | ((uint32_t) n[2] << 8) | (uint32_t) n[3];
  *mask = n[4] == 0 ? 0 : 0xffffffffu << (32 - n[4]);
  return true;
}

}  // namespace

bool cx_aton(cx_str str, cx_addr *addr) {
  return cx_atone(str, addr) || cx_atonl(str, addr) || cx_aton4(str, addr) || cx_aton6(str, addr);
}

char *cx_ntoa(const cx_addr *addr, char *buf, size_t len) {
  if (addr->is_ip6) {
    uint16_t g[8];
    for (int k = 0; k < 8; k++) g[k] = (uint16_t) ((addr->ip6[2 * k] << 8) | addr->ip6[2 * k + 1]);
    cx_snprintf(buf, len, "%x:%x:%x:%x:%x:%x:%x:%x", g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7]);
  } else {
    uint8_t b[4];
    memcpy(b, &addr->ip, 4);
    cx_snprintf(buf, len, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  }
  return buf;
}

char *cx_straddr(const cx_addr *addr, char *buf, size_t len) {
  char tmp[48];  // the longest address text is 39 characters
  cx_ntoa(addr, tmp, sizeof(tmp));
  // Brackets keep the colons of an IPv6 address apart from the one before the port.
  cx_snprintf(buf, len, addr->is_ip6 ? "[%s]:%d" : "%s:%d", tmp, (int) cx_ntohs(addr->port));
  return buf;
}

// Reads the bytes in memory order, so the result does not depend on the host: 10, 0, 0, 1 gives
// 0x0a000001.
uint32_t cx_ntohl(uint32_t x) {
  uint8_t b[4];
  memcpy(b, &x, sizeof(b));
  return ((uint32_t) b[0] << 24) | ((uint32_t) b[1] << 16) | ((uint32_t) b[2] << 8) | b[3];
}

uint16_t cx_ntohs(uint16_t x) {
  uint8_t b[2];
  memcpy(b, &x, sizeof(b));
  return (uint16_t) ((b[0] << 8) | b[1]);
}

int cx_check_ip_acl(cx_str acl, uint32_t remote_ip) {
  // An empty list admits every address; with entries, an address that none of them matches is
  // refused.
  char verdict = acl.len == 0 ? '+' : '-';
  uint32_t host = cx_ntohl(remote_ip), net, mask;
  cx_str entry;
  while (cx_commalist(&acl, &entry, nullptr)) {
    if (entry.len == 0 || (entry.ptr[0] != '+' && entry.ptr[0] != '-')) return -1;
    if (!parse_net(cx_str_n(entry.ptr + 1, entry.len - 1), &net, &mask)) return -2;
    if ((host & mask) == net) verdict = entry.ptr[0];
  }
  return verdict == '+' ? 1 : 0;
}
