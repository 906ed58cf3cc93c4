// The vector tokenizer with NEON, which every 64-bit Arm processor has.
#include "json/internal.h"

#if defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>

#include "json/vector_scan.h"

namespace {

struct NeonBlocks {
  // One bit per byte of four compare results (0xff or 0 per byte): each
  // byte keeps its own bit of a byte-wide weight, and three rounds of
  // pairwise adds gather eight bytes into one.
  static uint64_t bits(uint8x16_t m0, uint8x16_t m1, uint8x16_t m2, uint8x16_t m3) {
    static constexpr uint8_t kWeights[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    const uint8x16_t w = vld1q_u8(kWeights);
    uint8x16_t a = vpaddq_u8(vandq_u8(m0, w), vandq_u8(m1, w));
    uint8x16_t b = vpaddq_u8(vandq_u8(m2, w), vandq_u8(m3, w));
    a = vpaddq_u8(a, b);
    a = vpaddq_u8(a, a);
    return vgetq_lane_u64(vreinterpretq_u64_u8(a), 0);
  }

  static Masks classify(const char *p) {
    const uint8_t *u = reinterpret_cast<const uint8_t *>(p);
    const uint8x16_t low = vld1q_u8(kLowNibble), high = vld1q_u8(kHighNibble);
    uint8x16_t quote[4], bs[4], nul[4], space[4], op[4];
    for (int k = 0; k < 4; k++) {
      const uint8x16_t c = vld1q_u8(u + 16 * k);
      const uint8x16_t cls = vandq_u8(vqtbl1q_u8(low, vandq_u8(c, vdupq_n_u8(0x0f))), vqtbl1q_u8(high, vshrq_n_u8(c, 4)));
      quote[k] = vceqq_u8(c, vdupq_n_u8('"'));
      bs[k] = vceqq_u8(c, vdupq_n_u8('\\'));
      nul[k] = vceqq_u8(c, vdupq_n_u8(0));
      space[k] = vtstq_u8(cls, vdupq_n_u8(kSpaceClass));
      op[k] = vtstq_u8(cls, vdupq_n_u8(kOpClass));
    }
    return Masks{bits(quote[0], quote[1], quote[2], quote[3]), bits(bs[0], bs[1], bs[2], bs[3]),
                 bits(nul[0], nul[1], nul[2], nul[3]), bits(space[0], space[1], space[2], space[3]),
                 bits(op[0], op[1], op[2], op[3])};
  }

  static uint64_t prefix_xor(uint64_t x) { return prefix_xor_by_shifts(x); }

  static uint32_t digits32(const char *p) {
    static constexpr uint8_t kWeights[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    const uint8x16_t w = vld1q_u8(kWeights), zero = vdupq_n_u8('0'), nine = vdupq_n_u8(9);
    const uint8_t *u = reinterpret_cast<const uint8_t *>(p);
    const uint8x16_t d0 = vcleq_u8(vsubq_u8(vld1q_u8(u), zero), nine);
    const uint8x16_t d1 = vcleq_u8(vsubq_u8(vld1q_u8(u + 16), zero), nine);
    // As in bits(): pairwise adds gather each eight weighted bytes into one.
    uint8x16_t a = vpaddq_u8(vandq_u8(d0, w), vandq_u8(d1, w));
    a = vpaddq_u8(a, a);
    a = vpaddq_u8(a, a);
    return vgetq_lane_u32(vreinterpretq_u32_u8(a), 0);
  }
};

int scan_neon(const char *s, int len, tarn_cb_t cb, void *ud, bool skips) {
  return vector_scan<NeonBlocks>(s, len, cb, ud, skips);
}

}  // namespace

tarn_internal::ScanFn tarn_internal::neon_scanner() { return scan_neon; }

#else

tarn_internal::ScanFn tarn_internal::neon_scanner() { return nullptr; }

#endif
