// SHA-1 (FIPS 180-4), used for the WebSocket accept value.
#include <string.h>

#include "core_internal.h"
#include "cx.h"

namespace {

// bits must stay between 1 and 31, since a shift by 32 is undefined for a 32-bit value.
uint32_t rol(uint32_t v, int bits) { return (v << bits) | (v >> (32 - bits)); }

// Big-endian word i of the block.
uint32_t blk0(const unsigned char *block, int i) { return cx_core::be32(block + 4 * i); }

// Compresses one 64-byte block into the chaining value.
void cx_sha1_transform(uint32_t state[5], const unsigned char block[64]) {
  uint32_t w[80];
  for (int i = 0; i < 16; i++) w[i] = blk0(block, i);
  // Each word mixes four earlier ones, so the 16 block words must be in place first.
  for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 80; i++) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d), k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d, k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d, k = 0xCA62C1D6;
    }
    uint32_t t = rol(a, 5) + f + e + k + w[i];
    // t is computed beforehand and the moves run from e back to a, so each value is copied before
    // it is overwritten.
    e = d, d = c, c = rol(b, 30), b = a, a = t;
  }
  state[0] += a, state[1] += b, state[2] += c, state[3] += d, state[4] += e;
  cx_core::zeromem(w, sizeof(w));
}

}  // namespace

extern "C" void cx_sha1_init(cx_sha1_ctx *context) {
  static const uint32_t initial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  memcpy(context->state, initial, sizeof(initial));
  context->count[0] = context->count[1] = 0;
  memset(context->buffer, 0, sizeof(context->buffer));
}

extern "C" void cx_sha1_update(cx_sha1_ctx *context, const unsigned char *data, size_t len) {
  // Bytes waiting in the buffer, from the bit count: after 70 bytes, 560 >> 3 is 70 and 70 & 63
  // gives 6.
  size_t used = (context->count[0] >> 3) & 63;
  // The bit count is 64 bits wide in two words; carry into the high word.
  uint64_t bits = ((uint64_t) context->count[1] << 32 | context->count[0]) + ((uint64_t) len << 3);
  context->count[0] = (uint32_t) bits;
  context->count[1] = (uint32_t) (bits >> 32);
  while (len > 0) {
    size_t take = 64 - used < len ? 64 - used : len;
    memcpy(context->buffer + used, data, take);
    used += take, data += take, len -= take;
    // A full block is compressed at once, so fewer than 64 bytes are pending between calls.
    if (used == 64) {
      cx_sha1_transform(context->state, context->buffer);
      used = 0;
    }
  }
}

extern "C" void cx_sha1_final(unsigned char digest[20], cx_sha1_ctx *context) {
  unsigned char length[8];
  // Saved big-endian, high word first, before the padding below goes through cx_sha1_update and
  // raises the count.
  for (int i = 0; i < 8; i++) length[i] = (unsigned char) (context->count[i < 4 ? 1 : 0] >> ((3 - (i & 3)) * 8));
  static const unsigned char pad[64] = {0x80};
  size_t used = (context->count[0] >> 3) & 63;
  // Pads to 56 bytes modulo 64, leaving 8 for the length. With 60 used, 60 more reach 120; with 56
  // used, all 64 pad bytes are needed.
  cx_sha1_update(context, pad, used < 56 ? 56 - used : 120 - used);
  cx_sha1_update(context, length, 8);
  for (int i = 0; i < 20; i++) digest[i] = (unsigned char) (context->state[i >> 2] >> ((3 - (i & 3)) * 8));
  // This clears the chaining state too, so the context needs cx_sha1_init before it can hash
  // again.
  cx_core::zeromem(context, sizeof(*context));
}
