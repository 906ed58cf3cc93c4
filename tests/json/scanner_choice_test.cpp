// Which vector scanner the library may run: AVX-512 only where both the
// processor has the instructions and the system saves their registers.
// Whether the scanners agree with the byte-wise one is vector_scan_test's.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "json_test_util.h"

namespace {

using jt::Scanner;

constexpr uint32_t kLeaf1 = 1u << 1 | 1u << 27;                          // PCLMUL, OSXSAVE
constexpr uint32_t kLeaf7 = 1u << 3 | 1u << 5 | 1u << 16 | 1u << 30;     // BMI, AVX2, AVX-512 F, BW
constexpr uint64_t kXcr0 = 0xe7;                                          // x87, SSE, AVX, opmask, ZMM

TEST(ScannerChoice, Avx512NeedsInstructionsAndSavedState) {
  const struct {
    const char *what;
    uint32_t leaf1, leaf7;
    uint64_t xcr0;
    bool usable;
  } cases[] = {
      {"all there", kLeaf1, kLeaf7, kXcr0, true},
      {"more bits than needed", ~0u, ~0u, ~0ull, true},
      {"no AVX-512 BW", kLeaf1, kLeaf7 & ~(1u << 30), kXcr0, false},
      {"no AVX-512 F", kLeaf1, kLeaf7 & ~(1u << 16), kXcr0, false},
      {"no AVX2", kLeaf1, kLeaf7 & ~(1u << 5), kXcr0, false},
      {"no BMI", kLeaf1, kLeaf7 & ~(1u << 3), kXcr0, false},
      {"no PCLMUL", kLeaf1 & ~(1u << 1), kLeaf7, kXcr0, false},
      {"system without XSAVE", kLeaf1 & ~(1u << 27), kLeaf7, kXcr0, false},
      // A system (or hypervisor) that saves only the AVX registers.
      {"no opmask state", kLeaf1, kLeaf7, kXcr0 & ~0x20ull, false},
      {"no upper ZMM0-15 state", kLeaf1, kLeaf7, kXcr0 & ~0x40ull, false},
      {"no ZMM16-31 state", kLeaf1, kLeaf7, kXcr0 & ~0x80ull, false},
      {"no AVX state", kLeaf1, kLeaf7, kXcr0 & ~0x04ull, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(tarn_internal::avx512_usable(c.leaf1, c.leaf7, c.xcr0), c.usable) << c.what;
}

// The processor flags Linux shows; it hides the AVX-512 ones when it does
// not save their state. Empty elsewhere.
std::set<std::string> cpu_flags() {
  std::ifstream in("/proc/cpuinfo");
  std::set<std::string> flags;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string w; words >> w;) flags.insert(w);
    break;
  }
  return flags;
}

TEST(ScannerChoice, Avx512WhereThisMachineHasIt) {
#if defined(__x86_64__) && defined(__linux__)
  const std::set<std::string> flags = cpu_flags();
  ASSERT_FALSE(flags.empty());
  const bool here = flags.count("avx512f") != 0 && flags.count("avx512bw") != 0 && flags.count("avx2") != 0 &&
                    flags.count("bmi1") != 0 && flags.count("pclmulqdq") != 0;
  EXPECT_EQ(tarn_internal::scanner_available(Scanner::kAvx512), here);
  EXPECT_EQ(tarn_internal::use_scanner(Scanner::kAvx512), here);
  tarn_internal::use_scanner(Scanner::kBest);
  // The widest one is the default.
  if (here) {
    EXPECT_EQ(tarn_internal::current_scanner(), Scanner::kAvx512);
  }
#else
  EXPECT_FALSE(tarn_internal::scanner_available(Scanner::kAvx512));
#endif
}

}  // namespace
