// The vector tokenizer with SSE2, which every x86-64 processor has.
#include "json/internal.h"

#if defined(__x86_64__) && defined(__SSE2__)
#include <emmintrin.h>

#include "json/vector_scan.h"

namespace {

// Supplies 64-byte classification and digit masks built from 128-bit registers to the shared
// tokenizer, working in four steps of 16 bytes. The scan function binds these primitives to
// vector_scan, and the accessor hands it out, or null where SSE2 is not compiled in.
struct Sse2Blocks {
  // Going through uint32_t keeps the widening unsigned; step k fills bits 16k to 16k+15, so k = 3
  // lands in bits 48 to 63.
  static uint64_t bits(__m128i eq, int k) {
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(eq))) << (16 * k);
  }

  static __m128i eq(__m128i c, char v) { return _mm_cmpeq_epi8(c, _mm_set1_epi8(v)); }

  static Masks classify(const char *p) {
    Masks m{0, 0, 0, 0, 0};
    for (int k = 0; k < 4; k++) {
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k));
      // With bit 5 set, '[' and ']' read as '{' and '}'.
      const __m128i folded = _mm_or_si128(c, _mm_set1_epi8(0x20));
      m.quote |= bits(eq(c, '"'), k);
      m.backslash |= bits(eq(c, '\\'), k);
      m.nul |= bits(eq(c, '\0'), k);
      m.space |= bits(_mm_or_si128(_mm_or_si128(eq(c, ' '), eq(c, '\t')), _mm_or_si128(eq(c, '\n'), eq(c, '\r'))), k);
      // Comma and colon are tested unfolded, since folding would turn 0x0c into a comma.
      m.op |= bits(_mm_or_si128(_mm_or_si128(eq(folded, '{'), eq(folded, '}')), _mm_or_si128(eq(c, ','), eq(c, ':'))),
                   k);
    }
    return m;
  }

  static uint64_t prefix_xor(uint64_t x) { return prefix_xor_by_shifts(x); }

  static uint32_t digits32(const char *p) { return sse2_digits16(p) | sse2_digits16(p + 16) << 16; }
};

int scan_sse2(const char *s, int len, tarn_cb_t cb, void *ud, bool skips) {
  return vector_scan<Sse2Blocks>(s, len, cb, ud, skips);
}

}  // namespace

tarn_internal::ScanFn tarn_internal::sse2_scanner() { return scan_sse2; }

#else

tarn_internal::ScanFn tarn_internal::sse2_scanner() { return nullptr; }

#endif
