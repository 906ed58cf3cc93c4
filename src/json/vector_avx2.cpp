// The vector tokenizer with AVX2, for the processors that have it (chosen
// at run time). The build compiles this file alone with AVX2, BMI and
// PCLMUL enabled; without them it offers no scanner.
#include "json/internal.h"

#if defined(__x86_64__) && defined(__AVX2__) && defined(__BMI__) && defined(__PCLMUL__)
#include <immintrin.h>

#include "json/vector_scan.h"

namespace {

struct Avx2Blocks {
  static __m256i table(const uint8_t (&t)[16]) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(t)));
  }

  static uint32_t bits(__m256i eq) { return static_cast<uint32_t>(_mm256_movemask_epi8(eq)); }

  static Masks half(const char *p) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i cls = _mm256_and_si256(
        _mm256_shuffle_epi8(table(kLowNibble), _mm256_and_si256(c, nibble)),
        _mm256_shuffle_epi8(table(kHighNibble), _mm256_and_si256(_mm256_srli_epi16(c, 4), nibble)));
    const __m256i zero = _mm256_setzero_si256();
    return Masks{bits(_mm256_cmpeq_epi8(c, _mm256_set1_epi8('"'))),
                 bits(_mm256_cmpeq_epi8(c, _mm256_set1_epi8('\\'))), bits(_mm256_cmpeq_epi8(c, zero)),
                 // The class bits are below bit 7: a byte with one of them is greater than zero.
                 bits(_mm256_cmpgt_epi8(_mm256_and_si256(cls, _mm256_set1_epi8(kSpaceClass)), zero)),
                 bits(_mm256_cmpgt_epi8(_mm256_and_si256(cls, _mm256_set1_epi8(kOpClass)), zero))};
  }

  static Masks classify(const char *p) {
    const Masks lo = half(p), hi = half(p + 32);
    return Masks{lo.quote | hi.quote << 32, lo.backslash | hi.backslash << 32, lo.nul | hi.nul << 32,
                 lo.space | hi.space << 32, lo.op | hi.op << 32};
  }

  static uint64_t prefix_xor(uint64_t x) { return clmul_prefix_xor(x); }

  static uint32_t digits32(const char *p) { return avx2_digits32(p); }
};

int scan_avx2(const char *s, int len, tarn_cb_t cb, void *ud, bool skips) {
  return vector_scan<Avx2Blocks>(s, len, cb, ud, skips);
}

}  // namespace

tarn_internal::ScanFn tarn_internal::avx2_scanner() { return scan_avx2; }

#else

tarn_internal::ScanFn tarn_internal::avx2_scanner() { return nullptr; }

#endif
