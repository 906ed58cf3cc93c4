// CRC-32 of IEEE 802.3 in reflected form, bit by bit: no table, meant for
// small amounts of data.
#include "cx.h"

extern "C" uint32_t cx_crc32(uint32_t crc, const char *buf, size_t len) {
  crc = ~crc;
  for (size_t i = 0; i < len; i++) {
    crc ^= (unsigned char) buf[i];
    for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}
