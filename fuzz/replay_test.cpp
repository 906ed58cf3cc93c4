// Runs every file of fuzz/corpus/<target>/ through that fuzz target once.
// The targets check their own invariants and abort when one breaks; under
// the sanitized build a memory error fails the run as well.
#include <gtest/gtest.h>

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#define VELVO_FUZZ_TARGET(name) extern "C" int velvo_fuzz_##name(const uint8_t *, size_t);
#include "fuzz_targets.inc"
#undef VELVO_FUZZ_TARGET

namespace {

struct Target {
  const char *name;
  int (*run)(const uint8_t *, size_t);
};

const Target kTargets[] = {
#define VELVO_FUZZ_TARGET(name) {#name, velvo_fuzz_##name},
#include "fuzz_targets.inc"
#undef VELVO_FUZZ_TARGET
};

class Replay : public testing::TestWithParam<Target> {};

TEST_P(Replay, CorpusRunsClean) {
  namespace fs = std::filesystem;
  const Target &t = GetParam();
  fs::path dir = fs::path(VELVO_FUZZ_CORPUS_DIR) / t.name;
  ASSERT_TRUE(fs::is_directory(dir)) << "every target keeps a seed corpus: " << dir;
  std::vector<fs::path> files;
  for (const auto &e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << dir;
  for (const auto &f : files) {
    SCOPED_TRACE(f.string());
    std::ifstream in(f, std::ios::binary);
    ASSERT_TRUE(in) << f;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An exact-size heap copy, as libFuzzer hands it over.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    EXPECT_EQ(t.run(copy.get(), bytes.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Replay, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<Target> &info) { return std::string(info.param.name); });

}  // namespace
