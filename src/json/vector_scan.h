// The tokenizer over blocks of 64 bytes classified with vector
// instructions: each block becomes one bit mask of the bytes the state
// machine has to look at (structure, quotes, the first byte of each number
// or word, a NUL inside a string), and the state machine of the byte-wise
// scanner walks over those bytes only. White space and string bodies are
// never looked at one by one.
//
// Included by one file per instruction set, which supplies a Blocks type:
//   static Masks classify(const char *p)   64 readable bytes at p
//   static uint64_t prefix_xor(uint64_t x) bit i = x0 ^ x1 ^ ... ^ xi
//   static uint32_t digits32(const char *p) bit i: byte i of 32 is a digit
// Everything here has internal linkage and calls no inline function of
// another header: each including file keeps its own copy, compiled for its
// instruction set, and none can be shared with code built for another.
#pragma once

#include <cstdint>
#include <cstring>

#include "json/internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__AVX2__) && defined(__PCLMUL__)
#include <immintrin.h>
#endif

namespace {

// One block, one bit per byte (bit i for byte i).
struct Masks {
  uint64_t quote;      // '"'
  uint64_t backslash;  // '\\'
  uint64_t nul;        // '\0'
  uint64_t space;      // ' ', '\t', '\n', '\r'
  uint64_t op;         // '{', '}', '[', ']', ':', ','
};

// The nibble tables of the vector classifiers: a byte is white space or
// structure when the entries of its low and of its high nibble share a bit.
// Bit 0: [ ] { }; bit 1: ','; bit 2: ':'; bit 3: ' '; bit 4: \t \n \r.
constexpr uint8_t kLowNibble[16] = {0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x14, 0x01, 0x02, 0x11, 0, 0};
constexpr uint8_t kHighNibble[16] = {0x10, 0, 0x0a, 0x04, 0, 0x01, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kOpClass = 0x07, kSpaceClass = 0x18;

constexpr bool digit(char c) { return c >= '0' && c <= '9'; }

// Bytes that may follow a number or a word inside a container: white
// space, structure and a quote. Any other byte would continue the word,
// which the byte-wise scanner rejects right after reporting it.
struct DelimiterTable {
  bool is[256] = {};
  constexpr DelimiterTable() {
    for (const char *c = " \t\n\r{}[]:,\""; *c != '\0'; c++) is[static_cast<unsigned char>(*c)] = true;
  }
};
constexpr DelimiterTable kDelimiters;

// Length of the literal true, false or null that p[0..n) starts with, its
// token code in *tok; 0 when the word is not there whole.
inline int word_length(const char *p, int n, int *tok) {
  switch (p[0]) {
    case 't':
      *tok = TARN_TOKEN_TRUE;
      return n >= 4 && std::memcmp(p, "true", 4) == 0 ? 4 : 0;
    case 'f':
      *tok = TARN_TOKEN_FALSE;
      return n >= 5 && std::memcmp(p, "false", 5) == 0 ? 5 : 0;
    default:
      *tok = TARN_TOKEN_NULL;
      return n >= 4 && std::memcmp(p, "null", 4) == 0 ? 4 : 0;
  }
}

// Leading digits of p[0..n), thirty-two at a time while that many remain.
template <class Blocks>
int digit_run(const char *p, int n) {
  int i = 0;
  for (; i + 32 <= n; i += 32) {
    const uint32_t other = ~Blocks::digits32(p + i);
    if (other != 0) return i + __builtin_ctz(other);
  }
  while (i < n && digit(p[i])) i++;
  return i;
}

// Length of the number at p[0..n), which starts with '-' or a digit:
// [-] digits [. digits] [(e|E) [-] [+] digits], 0 unless the last byte
// taken is a digit. The grammar of the library's number scanner.
template <class Blocks>
[[gnu::always_inline]] inline int number_length(const char *p, int n) {
  int i = p[0] == '-' ? 1 : 0;
  if (n > 32) {
    // Most numbers end within 32 bytes and have no exponent: one mask of
    // the digits among them gives the runs. Bits 32 and up count as
    // other bytes, so a run reaching them leaves it to the general case.
    const uint64_t other = ~static_cast<uint64_t>(Blocks::digits32(p));
    int end = __builtin_ctzll(other & ~0ULL << i);
    bool digit_last = end > i;
    if (p[end] == '.') {
      const int from = end + 1;
      end = __builtin_ctzll(other & ~0ULL << from);
      digit_last = end > from;
    }
    if (end < 32 && p[end] != 'e' && p[end] != 'E') return digit_last ? end : 0;
  }
  int d = digit_run<Blocks>(p + i, n - i);
  i += d;
  bool digit_last = d > 0;
  if (i < n && p[i] == '.') {
    i++;
    d = digit_run<Blocks>(p + i, n - i);
    i += d;
    digit_last = d > 0;
  }
  if (i < n && (p[i] == 'e' || p[i] == 'E')) {
    i++;
    if (i < n && p[i] == '-') i++;
    if (i < n && p[i] == '+') i++;
    d = digit_run<Blocks>(p + i, n - i);
    i += d;
    digit_last = d > 0;
  }
  return digit_last ? i : 0;
}

// prefix_xor for instruction sets without a carry-less multiply.
constexpr uint64_t prefix_xor_by_shifts(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

#if defined(__SSE2__)
// Bit i set when byte i of the 16 at p is a digit: a byte whose distance
// from '0', unsigned, is at most 9.
inline uint32_t sse2_digits16(const char *p) {
  const __m128i d = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), _mm_set1_epi8('0'));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d)));
}
#endif

#if defined(__AVX2__) && defined(__PCLMUL__)
// Bit i set when byte i of the 32 at p is a digit.
inline uint32_t avx2_digits32(const char *p) {
  const __m256i d = _mm256_sub_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)), _mm256_set1_epi8('0'));
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(9)), d)));
}

// prefix_xor as a carry-less multiplication by all ones.
inline uint64_t clmul_prefix_xor(uint64_t x) {
  const __m128i r = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)), _mm_set1_epi8(-1), 0);
  return static_cast<uint64_t>(_mm_cvtsi128_si64(r));
}
#endif

constexpr uint64_t kEvenBits = 0x5555555555555555ULL;

// What the masks of a block carry over to the next one.
struct Carry {
  uint64_t escape = 0;     // 1: the first byte is escaped
  uint64_t in_string = 0;  // all ones: the block starts inside a string
  uint64_t word = 0;       // 1: the byte before was part of a number or word
};

// The positions of one block: the bytes the state machine looks at, and
// among them the quotes that close a string.
struct Positions {
  uint64_t all, closing;
};

// The positions of the block at p (64 readable bytes). The masks of a
// block depend only on the bytes before and in it, so whatever follows the
// first fault cannot change what the bytes before it mean.
template <class Blocks>
[[gnu::always_inline]] inline Positions positions_of(const char *p, Carry *c) {
  const Masks m = Blocks::classify(p);

  // A backslash escapes the byte after it unless it is escaped itself, so
  // a run of them escapes the next byte when its length is odd. Adding a
  // run's first bit to the mask carries to the byte just past the run; runs
  // that start on even and on odd bits are added apart, so that the parity
  // of the end tells the parity of the length.
  uint64_t escaped = c->escape;
  if (m.backslash != 0) {
    const uint64_t bs = m.backslash & ~c->escape;
    const uint64_t starts = bs & ~(bs << 1);
    const uint64_t even_ends = (bs + (starts & kEvenBits)) & ~bs;
    uint64_t odd_sum;
    const bool odd_carry = __builtin_add_overflow(bs, starts & ~kEvenBits, &odd_sum);
    const uint64_t odd_ends = odd_sum & ~bs;
    escaped |= (even_ends & ~kEvenBits) | (odd_ends & kEvenBits);
    c->escape = odd_carry ? 1 : 0;
  } else {
    c->escape = 0;
  }

  // Quotes that open or close, and the bytes from an opening quote up to
  // (not including) its closing one. Of escapes, only those of quotes
  // matter: a string ends at its first unescaped quote, and a NUL anywhere
  // in it is a fault, escaped or not.
  const uint64_t quote = m.quote & ~escaped;
  const uint64_t in_string = Blocks::prefix_xor(quote) ^ c->in_string;
  c->in_string = static_cast<uint64_t>(static_cast<int64_t>(in_string) >> 63);

  // Bytes of numbers and words (and of anything else out of place): the
  // first of each run is a position; the state machine reads the rest.
  const uint64_t word = ~(m.space | m.op | quote | in_string);
  const uint64_t word_starts = word & ~(word << 1 | c->word);
  c->word = word >> 63;

  return {(m.op & ~in_string) | quote | (m.nul & in_string) | word_starts, quote & ~in_string};
}

// The positions of the last bytes of a text, fewer than 64, padded with
// blanks: blanks give no positions and nothing past the length is read.
template <class Blocks>
[[gnu::noinline]] Positions classify_tail(const char *p, int n, Carry *carry) {
  char tail[64];
  std::memset(tail, ' ', sizeof(tail));
  std::memcpy(tail, p, static_cast<size_t>(n));
  return positions_of<Blocks>(tail, carry);
}

// The positions of the block at `at` of s[0..len) (none past the end).
template <class Blocks>
[[gnu::always_inline]] inline Positions classify_at(const char *s, int len, int at, Carry *carry) {
  if (len - at >= 64) return positions_of<Blocks>(s + at, carry);
  if (at >= len) return {0, 0};
  return classify_tail<Blocks>(s + at, len - at, carry);
}

// Where a walk over the positions is, block by block. Each block is
// classified one block ahead, so that its work overlaps the walk over the
// block before. A walk works on a copy of its own, which the compiler keeps
// in registers, and hands it on when another walk takes over.
struct Cursor {
  uint64_t bits = 0;      // positions of the block at base not yet taken
  uint64_t closing = 0;   // closing quotes of the block at base
  int base = -64;
  Carry carry;            // what the last block classified carries over
  Positions ahead{0, 0};  // the positions of the block after base
};

// The byte at the next position, its offset in *at; NUL and -1 after the
// last one. A NUL fails every test of the walks, as a NUL inside a string
// must. Without kClosing, closing quotes are not positions.
template <class Blocks, bool kClosing>
[[gnu::always_inline]] inline char next_position(const char *s, int len, Cursor *c, int *at) {
  while (c->bits == 0) {
    c->base += 64;
    if (c->base >= len) {
      *at = -1;
      return '\0';
    }
    c->closing = c->ahead.closing;
    c->bits = kClosing ? c->ahead.all : c->ahead.all & ~c->ahead.closing;
    c->ahead = classify_at<Blocks>(s, len, c->base + 64, &c->carry);
  }
  *at = c->base + __builtin_ctzll(c->bits);
  c->bits &= c->bits - 1;
  return s[*at];
}

// Offset of the quote that closes the string opening at p, -1 if none:
// the first quote after p that no backslash escapes, before any NUL.
inline int string_end(const char *s, int p, int len) {
  for (int i = p + 1; i < len; i++) {
    if (s[i] == '"') return i;
    if (s[i] == '\0') return -1;
    if (s[i] == '\\' && i + 1 < len && (s[i + 1] == '"' || s[i + 1] == '\\')) i++;
  }
  return -1;
}

// Validation without a callback, from just after an open bracket (or from
// the start, depth 0) to the bracket that brings the depth back to
// stop_depth; the result is the offset past it, or past the top-level
// value, or an error. Strings need no end here: closing quotes are left out
// of the positions, the one after an opening quote is then whatever
// follows the string, and a NUL inside or a string left open still shows,
// as a NUL or as the end of the input where a token must come.
template <class Blocks>
int check(const char *s, int len, Cursor *in, char *stack, int depth, int stop_depth) {
  Cursor cur = *in;
  cur.bits &= ~cur.closing;
  auto next = [&](int *at) { return next_position<Blocks, false>(s, len, &cur, at); };
  int p, n, tok, result;
  char c;

  if (depth == 0) goto value;
  if (stack[depth - 1] == '{') goto key;

value:
  c = next(&p);
  switch (c) {
    case '{':
      if (depth == TARN_DEPTH_LIMIT) goto fail_depth;
      stack[depth++] = c;
      goto key;
    case '[':
      if (depth == TARN_DEPTH_LIMIT) goto fail_depth;
      stack[depth++] = c;
      goto value;
    case '"':
      if (depth > 0) goto after_value;
      n = string_end(s, p, len);
      result = n < 0 ? TARN_ERROR_SYNTAX : n + 1;
      goto done;
    case 't':
    case 'f':
    case 'n':
      n = word_length(s + p, len - p, &tok);
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      n = number_length<Blocks>(s + p, len - p);
      break;
    case ']':
      if (depth > 0) goto close;
      goto fail;
    default:
      goto fail;
  }
  if (n == 0) goto fail;
  if (depth == 0) {
    result = p + n;
    goto done;
  }
  if (p + n < len && !kDelimiters.is[static_cast<unsigned char>(s[p + n])]) goto fail;

after_value:
  c = next(&p);
  if (c == ',') {
    if (stack[depth - 1] == '{') goto key;
    goto value;
  }
  if (c == ']' || c == '}') goto close;
  goto fail;

key:
  c = next(&p);
  if (c == '"') {
    if (next(&p) != ':') goto fail;
    goto value;
  }
  if (c != '}') goto fail;

close:
  // A closing bracket: it must match the innermost open container.
  if (depth == 0 || stack[depth - 1] != (c == '}' ? '{' : '[')) goto fail;
  depth--;
  if (depth != stop_depth) goto after_value;
  // The closing quotes after p count again for the caller.
  cur.bits |= cur.closing & ~((2ULL << (p - cur.base)) - 1);
  result = p + 1;

done:
  *in = cur;
  return result;
fail:
  return TARN_ERROR_SYNTAX;
fail_depth:
  return TARN_ERROR_DEPTH;
}

// tarn() with a callback on the positions of positions_of: the same
// tokens, offsets, callbacks and results as the byte-wise scanner, for any
// input. With skips, a callback's kSkip at '{' or '[' has the container
// checked by check(), unreported, up to its closing bracket.
template <class Blocks>
int report_tokens(const char *s, int len, tarn_cb_t cb, void *ud, bool skips) {
  Cursor cur;
  cur.ahead = classify_at<Blocks>(s, len, 0, &cur.carry);
  auto next = [&](int *at) { return next_position<Blocks, true>(s, len, &cur, at); };
  char stack[TARN_DEPTH_LIMIT];
  int depth = 0;
  auto report = [&](int tok, int off, int n) { return cb(tok, s, off, n, ud) != 0; };
  int p, q, n, tok, r;
  char c;

value:
  c = next(&p);
  switch (c) {
    case '{':
    case '[':
      if (depth == TARN_DEPTH_LIMIT) return TARN_ERROR_DEPTH;
      stack[depth++] = c;
      r = cb(c, s, p, 1, ud);
      if (r == 0) {
        if (c == '{') goto key;
        goto value;
      }
      if (!skips || r != tarn_internal::kSkip) return p + 1;
      r = check<Blocks>(s, len, &cur, stack, depth, depth - 1);
      if (r < 0) return r;
      depth--;
      p = r - 1;
      c = s[p];
      goto closed;
    case '"':
      // The next position is the closing quote, or a NUL before it.
      if (next(&q) != '"') return TARN_ERROR_SYNTAX;
      n = q + 1 - p;
      if (depth == 0) {
        report(TARN_TOKEN_STRING, p, n);
        return q + 1;
      }
      if (report(TARN_TOKEN_STRING, p, n)) return q + 1;
      goto after_value;
    case 't':
    case 'f':
    case 'n':
      n = word_length(s + p, len - p, &tok);
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      tok = TARN_TOKEN_NUMBER;
      n = number_length<Blocks>(s + p, len - p);
      break;
    case ']':
      if (depth > 0) goto close;
      return TARN_ERROR_SYNTAX;
    default:
      return TARN_ERROR_SYNTAX;
  }
  if (n == 0) return TARN_ERROR_SYNTAX;
  if (depth == 0) {
    report(tok, p, n);
    return p + n;
  }
  if (report(tok, p, n)) return p + n;
  if (p + n < len && !kDelimiters.is[static_cast<unsigned char>(s[p + n])]) return TARN_ERROR_SYNTAX;

after_value:
  c = next(&p);
  if (c == ',') {
    if (report(',', p, 1)) return p + 1;
    if (stack[depth - 1] == '{') goto key;
    goto value;
  }
  if (c == ']' || c == '}') goto close;
  return TARN_ERROR_SYNTAX;

key:
  c = next(&p);
  if (c == '"') {
    if (next(&q) != '"') return TARN_ERROR_SYNTAX;
    if (report(TARN_TOKEN_KEY, p, q + 1 - p)) return q + 1;
    if (next(&p) != ':') return TARN_ERROR_SYNTAX;
    if (report(':', p, 1)) return p + 1;
    goto value;
  }
  if (c != '}') return TARN_ERROR_SYNTAX;

close:
  // A closing bracket: it must match the innermost open container.
  if (depth == 0 || stack[depth - 1] != (c == '}' ? '{' : '[')) return TARN_ERROR_SYNTAX;
  depth--;
closed:
  if (report(c, p, 1) || depth == 0) return p + 1;
  goto after_value;
}

template <class Blocks>
int vector_scan(const char *s, int len, tarn_cb_t cb, void *ud, bool skips) {
  if (cb != nullptr) return report_tokens<Blocks>(s, len, cb, ud, skips);
  Cursor cur;
  cur.ahead = classify_at<Blocks>(s, len, 0, &cur.carry);
  char stack[TARN_DEPTH_LIMIT];
  return check<Blocks>(s, len, &cur, stack, 0, 0);
}

}  // namespace
