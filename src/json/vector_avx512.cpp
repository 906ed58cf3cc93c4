// The vector tokenizer with AVX-512, for the processors (and systems) that
// have it, chosen at run time. The build compiles this file alone with
// AVX-512 F and BW, AVX2, BMI and PCLMUL enabled; without them it offers
// no scanner. A block of 64 bytes is one register, and each compare gives
// its bit mask directly.
#include "json/internal.h"

#if defined(__x86_64__) && defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX2__) && \
    defined(__BMI__) && defined(__PCLMUL__)
#include <immintrin.h>

#include "json/vector_scan.h"

namespace {

// A nibble table repeated in each 16-byte lane, as the byte shuffle wants it.
struct LaneTable {
  uint8_t bytes[64] = {};
  constexpr explicit LaneTable(const uint8_t (&t)[16]) {
    for (int i = 0; i < 64; i++) bytes[i] = t[i % 16];
  }
};
constexpr LaneTable kLow64(kLowNibble), kHigh64(kHighNibble);

struct Avx512Blocks {
  static __m512i table(const LaneTable &t) { return _mm512_loadu_si512(t.bytes); }

  static Masks classify(const char *p) {
    const __m512i c = _mm512_loadu_si512(p);
    const __m512i nibble = _mm512_set1_epi8(0x0f);
    const __m512i cls = _mm512_and_si512(
        _mm512_shuffle_epi8(table(kLow64), _mm512_and_si512(c, nibble)),
        _mm512_shuffle_epi8(table(kHigh64), _mm512_and_si512(_mm512_srli_epi16(c, 4), nibble)));
    return Masks{_mm512_cmpeq_epi8_mask(c, _mm512_set1_epi8('"')), _mm512_cmpeq_epi8_mask(c, _mm512_set1_epi8('\\')),
                 _mm512_cmpeq_epi8_mask(c, _mm512_setzero_si512()),
                 _mm512_test_epi8_mask(cls, _mm512_set1_epi8(kSpaceClass)),
                 _mm512_test_epi8_mask(cls, _mm512_set1_epi8(kOpClass))};
  }

  static uint64_t prefix_xor(uint64_t x) { return clmul_prefix_xor(x); }

  static uint32_t digits32(const char *p) { return avx2_digits32(p); }
};

int scan_avx512(const char *s, int len, tarn_cb_t cb, void *ud, bool skips) {
  return vector_scan<Avx512Blocks>(s, len, cb, ud, skips);
}

}  // namespace

tarn_internal::ScanFn tarn_internal::avx512_scanner() { return scan_avx512; }

#else

tarn_internal::ScanFn tarn_internal::avx512_scanner() { return nullptr; }

#endif
