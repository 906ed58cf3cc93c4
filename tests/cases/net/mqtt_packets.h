// MQTT packets for the tests, shared by the host tests
// (tests/net/mqtt_test.cpp) and the parser's cases (mqtt_cases.cpp).
#pragma once

#include <stdint.h>

#include <string>

#include "cx.h"

namespace mqtt_msg {

inline std::string S(const char *s, size_t n) { return std::string(s, n); }

inline cx_str V(const std::string &s) { return cx_str_n(s.data(), s.size()); }
inline std::string str(cx_str s) { return s.ptr == nullptr ? "" : std::string(s.ptr, s.len); }

// A PUBLISH as a peer would send it, with any remaining length.
inline std::string publish(const std::string &topic, const std::string &payload, int qos = 0,
                    uint16_t id = 0, const std::string &props = "", bool v5 = false) {
  std::string body = std::string(1, (char) (topic.size() >> 8)) + (char) topic.size() + topic;
  if (qos > 0) body += std::string(1, (char) (id >> 8)) + (char) id;
  if (v5) body += props;
  body += payload;
  std::string pkt(1, (char) (0x30 | qos << 1));
  size_t n = body.size();
  do {
    unsigned char b = n & 0x7F;
    n >>= 7;
    pkt += (char) (n > 0 ? b | 0x80 : b);
  } while (n > 0);
  return pkt + body;
}

}  // namespace mqtt_msg

#define B(lit) mqtt_msg::S(lit, sizeof(lit) - 1)  // byte string literal with NULs
