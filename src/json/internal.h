// Pieces shared by the files of the JSON library; not part of its interface.
#pragma once

#include "tarn.h"

namespace tarn_internal {

// The JSON number grammar of this library (see tarn()): value of the
// number at p[0..len).
double mystrtod(const char *p, int len);

// The scanners the tokenizer can run on. kBytes looks at one byte at a time
// and is the reference; the others classify 64 bytes at a time with vector
// instructions and give the same tokens, offsets and results for every
// input. kBest is the fastest one this CPU has.
enum class Scanner { kBest, kBytes, kSse2, kAvx2, kNeon };

// Whether this build and this CPU can run s.
bool scanner_available(Scanner s);

// Makes tarn() and everything built on it run on s from now on, so that
// tests can compare the scanners; kBest goes back to the default. Returns
// false (and changes nothing) when s is not available.
bool use_scanner(Scanner s);

// The scanner tarn() runs on now (never kBest).
Scanner current_scanner();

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
ScanFn neon_scanner();

}  // namespace tarn_internal
