// The tokenizer over the public JSON parsing test corpus, and a compact
// re-print round trip of every accepted file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "json_test_util.h"

namespace {

namespace fs = std::filesystem;

// A file's bytes in a heap block of exactly its length, so that the
// sanitized build catches any read past the end.
struct Bytes {
  std::unique_ptr<char[]> data;
  int size = 0;
};

// An unreadable file gives size 0, the same as an empty one. For size 0 the block is still a real
// zero-length allocation, so reading even its first byte is an overrun.
Bytes read_exact(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  // The vector is only a staging area: its capacity may exceed its size, and a read into that
  // slack could go unnoticed. Hence the copy into a block of v.size() bytes below.
  std::vector<char> v((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bytes b;
  b.size = static_cast<int>(v.size());
  b.data.reset(new char[v.size()]);
  std::copy(v.begin(), v.end(), b.data.get());
  return b;
}

// Files of the suite whose names start with prefix: 'y' must be accepted, 'n' must be rejected,
// 'i' is left to the parser. A missing directory throws from the iterator, which fails the calling
// test.
std::vector<fs::path> corpus(char prefix) {
  std::vector<fs::path> files;
  for (const auto &e : fs::directory_iterator(fs::path(VELVO_TESTDATA_DIR) / "json-suite" / "test_parsing"))
    if (e.path().filename().string()[0] == prefix) files.push_back(e.path());
  // Directory order is unspecified; sorting makes failures appear in the same order on every
  // machine.
  std::sort(files.begin(), files.end());
  return files;
}

// A document is accepted when the tokenizer accepts its first value and
// only white space follows (the tokenizer leaves what follows the value to
// its caller).
bool accepts(const Bytes &b) {
  // A result that is not negative is the offset just past the first value. For "[1] x" that is 3:
  // the loop passes the blank at 3 and refuses the 'x' at 4.
  int end = tarn(b.data.get(), b.size, nullptr, nullptr);
  if (end < 0) return false;
  for (int i = end; i < b.size; i++) {
    char c = b.data[i];
    // Exactly the four JSON white space characters. isspace() would also let form feed and
    // vertical tab through.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// Files on which this tokenizer's grammar knowingly differs from a strict
// parser, each with the rule that explains it.
constexpr const char *kTrailingComma = "a comma may stand before a closing bracket";
constexpr const char *kLeadingZero = "integer parts may have leading zeros";
constexpr const char *kNoFractionDigits = "a number need only end in a digit: \"2.\" before an exponent is whole";
constexpr const char *kNoIntegerDigits = "a number need only end in a digit: \"-.5\" has no integer digits";
constexpr const char *kEscapes = "escapes are not checked: a backslash only keeps a following quote or raw "
                                 "escape-table character from ending the scan";
constexpr const char *kControl = "raw control characters other than NUL pass inside strings";

// Keyed by bare file name. An entry reverses the verdict that the file's prefix calls for; the
// reason is only printed when a listed file is missing.
const std::map<std::string, const char *> kDeviations = {
    {"n_array_extra_comma.json", kTrailingComma},
    {"n_array_number_and_comma.json", kTrailingComma},
    {"n_object_trailing_comma.json", kTrailingComma},
    // Also: strings are not checked for valid UTF-8.
    {"n_object_lone_continuation_byte_in_key_and_trailing_comma.json", kTrailingComma},
    {"n_number_-01.json", kLeadingZero},
    {"n_number_neg_int_starting_with_zero.json", kLeadingZero},
    {"n_number_with_leading_zero.json", kLeadingZero},
    {"n_number_0.e1.json", kNoFractionDigits},
    {"n_number_2.e+3.json", kNoFractionDigits},
    {"n_number_2.e-3.json", kNoFractionDigits},
    {"n_number_2.e3.json", kNoFractionDigits},
    {"n_number_neg_real_without_int_part.json", kNoIntegerDigits},
    {"n_string_1_surrogate_then_escape_u.json", kEscapes},
    {"n_string_1_surrogate_then_escape_u1.json", kEscapes},
    {"n_string_1_surrogate_then_escape_u1x.json", kEscapes},
    {"n_string_escape_x.json", kEscapes},
    {"n_string_escaped_ctrl_char_tab.json", kEscapes},
    {"n_string_escaped_emoji.json", kEscapes},
    {"n_string_incomplete_escaped_character.json", kEscapes},
    {"n_string_incomplete_surrogate.json", kEscapes},
    {"n_string_incomplete_surrogate_escape_invalid.json", kEscapes},
    {"n_string_invalid-utf-8-in-escape.json", kEscapes},
    {"n_string_invalid_backslash_esc.json", kEscapes},
    {"n_string_invalid_unicode_escape.json", kEscapes},
    {"n_string_invalid_utf8_after_escape.json", kEscapes},
    {"n_string_unicode_CapitalU.json", kEscapes},
    {"n_string_unescaped_newline.json", kControl},
    {"n_string_unescaped_tab.json", kControl},
};

TEST(Conformance, AcceptedFiles) {
  for (const fs::path &p : corpus('y')) {
    std::string name = p.filename().string();
    Bytes b = read_exact(p);
    bool deviates = kDeviations.count(name) != 0;
    // Every name listed at present starts with 'n', so each 'y' file has to be accepted.
    EXPECT_EQ(accepts(b), !deviates) << name;
  }
}

TEST(Conformance, RejectedFiles) {
  for (const fs::path &p : corpus('n')) {
    std::string name = p.filename().string();
    Bytes b = read_exact(p);
    bool deviates = kDeviations.count(name) != 0;
    // The equality works both ways: an unlisted file that is accepted fails, and so does a listed
    // one that is rejected, which keeps the table exact.
    EXPECT_EQ(accepts(b), deviates) << name;
  }
}

TEST(Conformance, ImplementationDefinedFilesDoNotCrash) {
  std::vector<fs::path> files = corpus('i');
  ASSERT_FALSE(files.empty());
  for (const fs::path &p : files) {
    Bytes b = read_exact(p);
    std::vector<jt::Token> tokens;
    int r = tarn(b.data.get(), b.size, jt::record_cb, &tokens);
    // Either verdict will do here, but the result must be an error code no lower than
    // TARN_ERROR_DEPTH or an offset within the input.
    EXPECT_TRUE(r >= TARN_ERROR_DEPTH && r <= b.size) << p.filename();
    // Holds for rejected files too, whose tokens were recorded before the fault was met.
    for (const jt::Token &t : tokens) EXPECT_LE(t.off + t.len, b.size) << p.filename();
  }
}

// The vector scanners give the byte-wise scanner's result and tokens for
// every file of the corpus, and for every cut of the smaller ones.
TEST(Conformance, EveryScannerAgrees) {
#if defined(VELVO_JSON_NO_VECTOR)
  GTEST_SKIP() << "built without the vector scanners (VELVO_JSON_VECTOR=OFF)";
#endif
  std::vector<fs::path> files;
  for (char prefix : {'y', 'n', 'i'})
    for (const fs::path &p : corpus(prefix)) files.push_back(p);
  // With no vector scanner to compare, the loops below would pass without testing anything.
  ASSERT_FALSE(jt::vector_scanners().empty());
  // Folds a run into one comparable string: the result with a callback, the result without one,
  // then the tokens. For "[1]" it begins "3 3: ".
  auto tokens_on = [](jt::Scanner s, const char *data, int n) {
    // The scanner choice is library-wide; the guard puts back the default when the lambda returns,
    // so no choice leaks into the next run.
    jt::UseScanner use(s);
    std::vector<jt::Token> tokens;
    int r = tarn(data, n, jt::record_cb, &tokens);
    return std::to_string(r) + " " + std::to_string(tarn(data, n, nullptr, nullptr)) + ": " + jt::describe(tokens);
  };
  for (const fs::path &p : files) {
    Bytes b = read_exact(p);
    // Cutting at every length costs quadratic time, so larger files run only at full length. A
    // 300-byte file gives 301 inputs, from n = 300 down to the empty one.
    int cuts = b.size <= 2048 ? b.size : 0;
    for (int n = b.size; n >= b.size - cuts; n--) {
      // Cut copies are exact-size too.
      std::unique_ptr<char[]> cut(new char[static_cast<size_t>(n)]);
      std::copy(b.data.get(), b.data.get() + n, cut.get());
      std::string want = tokens_on(jt::Scanner::kBytes, cut.get(), n);
      for (jt::Scanner s : jt::vector_scanners())
        ASSERT_EQ(tokens_on(s, cut.get(), n), want) << jt::scanner_name(s) << " " << p.filename() << " cut at " << n;
    }
  }
}

TEST(Conformance, ListedDeviationsExist) {
  // The other tests look up only names found on disk, so a misspelled or stale entry would go
  // unnoticed without this check.
  for (const auto &[name, why] : kDeviations)
    EXPECT_TRUE(fs::exists(fs::path(VELVO_TESTDATA_DIR) / "json-suite" / "test_parsing" / name)) << name << ": " << why;
}

// Token codes in order, or nothing on an error. Offsets and lengths are dropped because
// re-printing moves them: the number in "[ 1 ]" is at offset 2, in "[1]" at 1.
std::vector<int> codes(const char *s, int n) {
  std::vector<jt::Token> tokens;
  if (tarn(s, n, jt::record_cb, &tokens) < 0) return {};
  std::vector<int> v;
  for (const jt::Token &t : tokens) v.push_back(t.tok);
  return v;
}

TEST(Conformance, CompactRoundTrip) {
  int checked = 0;
  for (const fs::path &p : corpus('y')) {
    Bytes b = read_exact(p);
    // A wrongly rejected file is reported by AcceptedFiles, not here.
    if (!accepts(b)) continue;
    std::string compact;
    int n = tarn_pretty(b.data.get(), b.size, "", jt::string_sink, &compact);
    // The printer must return exactly the number of bytes it handed to the sink.
    ASSERT_EQ(n, static_cast<int>(compact.size())) << p.filename();
    std::vector<int> before = codes(b.data.get(), b.size);
    // An empty list also stands for a tokenizer error; two failed runs would otherwise compare
    // equal.
    ASSERT_FALSE(before.empty()) << p.filename();
    EXPECT_EQ(codes(compact.data(), static_cast<int>(compact.size())), before) << p.filename();
    checked++;
  }
  // Keeps the test from passing when every file was skipped or none was found.
  EXPECT_GT(checked, 0);
}

}  // namespace
