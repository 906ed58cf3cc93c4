// Pieces shared by the files of the JSON library; not part of its interface.
#pragma once

#include <cstdint>

#include "tarn.h"

namespace tarn_internal {

// The JSON number grammar of this library (see tarn()): value of the
// number at p[0..len).
double mystrtod(const char *p, int len);

// The scanners the tokenizer can run on. kBytes looks at one byte at a time
// and is the reference; the others classify 64 bytes at a time with vector
// instructions and give the same tokens, offsets and results for every
// input. kBest is the fastest one this CPU has.
enum class Scanner { kBest, kBytes, kSse2, kAvx2, kAvx512, kNeon };

// Whether this build and this CPU can run s.
bool scanner_available(Scanner s);

// Makes tarn() and everything built on it run on s from now on, so that
// tests can compare the scanners; kBest goes back to the default. Returns
// false (and changes nothing) when s is not available.
bool use_scanner(Scanner s);

// The scanner tarn() runs on now (never kBest).
Scanner current_scanner();

// Its name for people: "bytes", "SSE2", "AVX2", "AVX-512", "NEON", "best".
const char *scanner_name(Scanner s);

// A callback of walk() may return kSkip for '{' or '[': the container is
// then still checked, but its tokens are not reported; its closing bracket
// is. Any other non-zero result stops the walk, as with tarn().
constexpr int kSkip = 2;

// tarn() with kSkip honoured.
int walk(const char *s, int len, tarn_cb_t cb, void *ud);

// One vector scanner: tarn() over s[0..len), kSkip honoured when skips.
using ScanFn = int (*)(const char *s, int len, tarn_cb_t cb, void *ud, bool skips);

// The vector scanners of this build; null where the instruction set is not
// compiled in.
ScanFn sse2_scanner();
ScanFn avx2_scanner();
ScanFn avx512_scanner();
ScanFn neon_scanner();

// Whether AVX-512 code may run, from what the processor reports (CPUID leaf
// 1 ECX, leaf 7 EBX) and the register state the system saves (XCR0): the
// AVX-512 scanner needs F and BW with AVX2, BMI and PCLMUL, and the system
// must save the opmask and all ZMM registers, not only the vector ones.
bool avx512_usable(uint32_t leaf1_ecx, uint32_t leaf7_ebx, uint64_t xcr0);

}  // namespace tarn_internal
