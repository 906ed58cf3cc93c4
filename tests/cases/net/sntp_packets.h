// SNTP packets for the client's tests, shared by the host tests
// (tests/net/sntp_test.cpp) and the parser's cases (sntp_cases.cpp).
#pragma once

#include <stdint.h>

#include <string>

#include "cx.h"

namespace sntp_msg {

constexpr uint32_t kHalf = 0x80000000u;

inline std::string be32(uint32_t v) {
  return {(char) (v >> 24), (char) (v >> 16), (char) (v >> 8), (char) v};
}

// A 48-byte packet: first byte (leap, version, mode), stratum, transmit
// timestamp; everything else zero.
inline std::string packet(uint8_t lvm, uint8_t stratum, uint32_t secs, uint32_t frac) {
  std::string p(40, '\0');
  p[0] = (char) lvm;
  p[1] = (char) stratum;
  return p + be32(secs) + be32(frac);
}
inline uint8_t lvm(int version, int mode) { return (uint8_t) (version << 3 | mode); }

inline int64_t parse(const std::string &p) {
  return cx_sntp_parse(reinterpret_cast<const unsigned char *>(p.data()), p.size());
}

// Each rejection gives -1 and one error line with its reason; the checks
// run in a fixed order, so the first failing one names the reason.

}  // namespace sntp_msg
