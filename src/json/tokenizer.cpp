// The tokenizer: one forward pass over a JSON value, no allocation, every
// token reported to a callback with its offset and length. This file holds
// the byte-wise scanner, the reference for the vector ones
// (vector_scan.h), and the choice among them.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "common/decimal.h"
#include "common/escape.h"
#include "json/internal.h"

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;

// Whether one of the eight bytes of w is zero.
constexpr bool has_zero_byte(uint64_t w) { return ((w - kOnes) & ~w & kHighs) != 0; }

// Whether one of the eight bytes of w is a quote, a backslash or NUL: the
// only bytes the string scan stops at.
bool has_stop_byte(uint64_t w) {
  return has_zero_byte(w) || has_zero_byte(w ^ (kOnes * '"')) || has_zero_byte(w ^ (kOnes * '\\'));
}

// Offset (relative to s) of the quote that closes a string whose text
// starts at s, or -1 (NUL byte or end of input first).
int tarn_pass_string(const char *s, int len) {
  int i = 0;
  // Plain text goes by eight bytes at a time; the bytes that matter are
  // then looked at one by one.
  for (uint64_t w; i + 8 <= len; i += 8) {
    std::memcpy(&w, s + i, sizeof(w));
    if (has_stop_byte(w)) break;
  }
  for (; i < len; i++) {
    char c = s[i];
    if (c == '"') return i;
    if (c == '\\') {
      // Only an escaped raw table character is skipped; in practice the
      // quote and the backslash, the two that could end or confuse the scan.
      if (i + 1 < len && velvo::detail::escape_letter(s[i + 1]) != 0) i++;
    } else if (c == '\0') {
      return -1;
    }
  }
  return -1;
}

// Length of the number at p, 0 when its text does not end in a digit.
int number_length(const char *p, int len) {
  velvo::detail::DecimalText r = velvo::detail::scan_decimal<false>(p, len, -1);
  return r.digit_last ? r.end : 0;
}

enum class Expect { kValue, kKey, kColon, kCommaOrEnd };

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the literal true, false or null that s[0..len) starts with, its
// token code in *tok; 0 when the word is not there whole.
int literal_length(const char *s, int len, int *tok) {
  static constexpr struct {
    char first;
    const char *word;
    int len;
    int tok;
  } kWords[] = {{'t', "true", 4, TARN_TOKEN_TRUE},
                {'f', "false", 5, TARN_TOKEN_FALSE},
                {'n', "null", 4, TARN_TOKEN_NULL}};
  for (const auto &w : kWords) {
    if (s[0] != w.first) continue;
    *tok = w.tok;
    return len >= w.len && std::memcmp(s, w.word, w.len) == 0 ? w.len : 0;
  }
  return 0;
}

// The byte-wise scanner. With skips, a callback's kSkip at '{' or '['
// silences it until that container closes.
int scan_bytes(const char *s, int len, tarn_cb_t cb, void *ud, bool skips) {
  char stack[TARN_DEPTH_LIMIT];
  int depth = 0;
  Expect expect = Expect::kValue;
  int i = 0;
  bool on = cb != nullptr;
  int quiet_depth = -1;  // depth at which a skipped container has closed

  auto report = [&](int tok, int off, int n) { return on && cb(tok, s, off, n, ud) != 0; };

  while (i < len) {
    const char c = s[i];
    if (is_space(c)) {
      i++;
      continue;
    }
    const int start = i;
    int tok = 0;
    int n = 0;  // length of a value token; 0 for structure
    switch (expect) {
      case Expect::kValue:
        if (c == '{' || c == '[') {
          if (depth == TARN_DEPTH_LIMIT) return TARN_ERROR_DEPTH;
          stack[depth++] = c;
          if (on) {
            int r = cb(c, s, start, 1, ud);
            if (r != 0) {
              if (!skips || r != tarn_internal::kSkip) return start + 1;
              on = false;
              quiet_depth = depth - 1;
            }
          }
          i++;
          expect = c == '{' ? Expect::kKey : Expect::kValue;
          continue;
        }
        if (c == ']' && depth > 0) break;  // closes below
        if (c == 't' || c == 'f' || c == 'n') {
          n = literal_length(s + i, len - i, &tok);
        } else if (c == '-' || velvo::detail::is_digit(c)) {
          tok = TARN_TOKEN_NUMBER;
          n = number_length(s + i, len - i);
        } else if (c == '"') {
          tok = TARN_TOKEN_STRING;
          int q = tarn_pass_string(s + i + 1, len - i - 1);
          n = q < 0 ? 0 : q + 2;
        }
        if (n == 0) return TARN_ERROR_SYNTAX;
        i += n;
        if (depth == 0) {
          report(tok, start, n);
          return i;
        }
        if (report(tok, start, n)) return i;
        expect = Expect::kCommaOrEnd;
        continue;

      case Expect::kKey:
        if (c == '"') {
          int q = tarn_pass_string(s + i + 1, len - i - 1);
          if (q < 0) return TARN_ERROR_SYNTAX;
          i += q + 2;
          if (report(TARN_TOKEN_KEY, start, q + 2)) return i;
          expect = Expect::kColon;
          continue;
        }
        if (c != '}') return TARN_ERROR_SYNTAX;
        break;  // closes below

      case Expect::kColon:
        if (c != ':') return TARN_ERROR_SYNTAX;
        i++;
        if (report(c, start, 1)) return i;
        expect = Expect::kValue;
        continue;

      case Expect::kCommaOrEnd:
        if (c == ',') {
          i++;
          if (report(c, start, 1)) return i;
          expect = stack[depth - 1] == '{' ? Expect::kKey : Expect::kValue;
          continue;
        }
        if (c != ']' && c != '}') return TARN_ERROR_SYNTAX;
        break;  // closes below
    }

    // A closing bracket: it must match the innermost open container.
    if (depth == 0 || stack[depth - 1] != (c == '}' ? '{' : '[')) return TARN_ERROR_SYNTAX;
    depth--;
    i++;
    if (depth == quiet_depth) {
      on = true;
      quiet_depth = -1;
    }
    if (report(c, start, 1) || depth == 0) return i;
    expect = Expect::kCommaOrEnd;
  }
  return TARN_ERROR_SYNTAX;
}

using tarn_internal::ScanFn;
using tarn_internal::Scanner;

#if defined(__x86_64__)
// What this processor and system report for tarn_internal::avx512_usable.
bool avx512_here() {
  unsigned a, b, c, d;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const uint32_t leaf1_ecx = c;
  // Without OSXSAVE, XGETBV itself is an invalid instruction.
  if ((leaf1_ecx & bit_OSXSAVE) == 0) return false;
  uint32_t xcr0_lo, xcr0_hi;
  __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return tarn_internal::avx512_usable(leaf1_ecx, b, static_cast<uint64_t>(xcr0_hi) << 32 | xcr0_lo);
}
#endif

ScanFn scanner_fn(Scanner s) {
#if defined(VELVO_JSON_NO_VECTOR)
  if (s != Scanner::kBytes) return nullptr;  // built without the vector scanners
#endif
  switch (s) {
    case Scanner::kBytes:
      return scan_bytes;
    case Scanner::kSse2:
      return tarn_internal::sse2_scanner();
    case Scanner::kAvx2:
#if defined(__x86_64__)
      __builtin_cpu_init();  // in case a constructor runs before the library's own
      if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("bmi") || !__builtin_cpu_supports("pclmul"))
        return nullptr;
#endif
      return tarn_internal::avx2_scanner();
    case Scanner::kAvx512: {
#if defined(__x86_64__)
      static const bool usable = avx512_here();
      if (!usable) return nullptr;
#endif
      return tarn_internal::avx512_scanner();
    }
    case Scanner::kNeon:
      return tarn_internal::neon_scanner();
    case Scanner::kBest:
      break;
  }
  return nullptr;
}

Scanner best_scanner() {
  for (Scanner s : {Scanner::kAvx512, Scanner::kAvx2, Scanner::kSse2, Scanner::kNeon})
    if (scanner_fn(s) != nullptr) return s;
  return Scanner::kBytes;
}

// The scanner tests have asked for; kBest while none is.
std::atomic<Scanner> g_forced{Scanner::kBest};

int run(const char *s, int len, tarn_cb_t cb, void *ud, bool skips) {
  if (s == nullptr || len < 0) len = 0;
  static const ScanFn best = scanner_fn(best_scanner());
  Scanner forced = g_forced.load(std::memory_order_relaxed);
  ScanFn fn = forced == Scanner::kBest ? best : scanner_fn(forced);
  return fn(s, len, cb, ud, skips);
}

}  // namespace

double tarn_internal::mystrtod(const char *p, int len) {
  return velvo::detail::scan_decimal<true>(p, len, -1).value;
}

bool tarn_internal::avx512_usable(uint32_t leaf1_ecx, uint32_t leaf7_ebx, uint64_t xcr0) {
  // CPUID bits: leaf 1 ECX 1 PCLMUL, 27 OSXSAVE; leaf 7 EBX 3 BMI, 5 AVX2,
  // 16 AVX-512 F, 30 AVX-512 BW. XCR0: 1 SSE, 2 AVX, 5 opmask, 6 and 7 the
  // upper halves of ZMM0-15 and ZMM16-31.
  constexpr uint32_t kLeaf1 = 1u << 1 | 1u << 27, kLeaf7 = 1u << 3 | 1u << 5 | 1u << 16 | 1u << 30;
  constexpr uint64_t kState = 0xe6;
  return (leaf1_ecx & kLeaf1) == kLeaf1 && (leaf7_ebx & kLeaf7) == kLeaf7 && (xcr0 & kState) == kState;
}

bool tarn_internal::scanner_available(Scanner s) { return s == Scanner::kBest || scanner_fn(s) != nullptr; }

bool tarn_internal::use_scanner(Scanner s) {
  if (!scanner_available(s)) return false;
  g_forced.store(s, std::memory_order_relaxed);
  return true;
}

Scanner tarn_internal::current_scanner() {
  Scanner forced = g_forced.load(std::memory_order_relaxed);
  return forced == Scanner::kBest ? best_scanner() : forced;
}

const char *tarn_internal::scanner_name(Scanner s) {
  switch (s) {
    case Scanner::kBytes:
      return "bytes";
    case Scanner::kSse2:
      return "SSE2";
    case Scanner::kAvx2:
      return "AVX2";
    case Scanner::kAvx512:
      return "AVX-512";
    case Scanner::kNeon:
      return "NEON";
    case Scanner::kBest:
      break;
  }
  return "best";
}

int tarn_internal::walk(const char *s, int len, tarn_cb_t cb, void *ud) { return run(s, len, cb, ud, true); }

extern "C" int tarn(const char *s, int len, tarn_cb_t cb, void *ud) { return run(s, len, cb, ud, false); }
