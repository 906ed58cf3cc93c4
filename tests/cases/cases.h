// Case tables shared by two runners: the host tests (GoogleTest, through
// tests/support/cases_gtest.h) and the Cortex-M program run under QEMU
// (tests/cortex). A table is a function that checks its cases with the
// macros below; each runner supplies vc::fail, which records a failure.
// No GoogleTest, streams or exceptions here: this compiles for the
// microcontroller too.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <type_traits>
#include <utility>

namespace vc {

// One case: the host test's suite and name, and its checks.
struct Case {
  const char *suite;
  const char *name;
  void (*run)();
};

// The cases of one source file of tests/cases.
struct Group {
  const Case *cases;
  size_t count;
};

// Records one failed check; defined by each runner.
void fail(const char *file, int line, const std::string &what);

// A label added to every failure while in scope (CASE_TRACE).
struct Trace {
  explicit Trace(std::string t) : text(std::move(t)), prev(top()) { top() = this; }
  ~Trace() { top() = prev; }
  Trace(const Trace &) = delete;
  Trace &operator=(const Trace &) = delete;
  static Trace *&top() {
    static Trace *t = nullptr;
    return t;
  }
  std::string text;
  Trace *prev;
};

// what, with the labels of the traces in scope, innermost last.
inline std::string traced(const std::string &what) {
  std::string labels;
  for (const Trace *t = Trace::top(); t != nullptr; t = t->prev) labels = " {" + t->text + "}" + labels;
  return what + labels;
}

template <typename T>
struct is_pair : std::false_type {};
template <typename A, typename B>
struct is_pair<std::pair<A, B>> : std::true_type {};

template <typename T>
concept Sequence = requires(const T &v) {
  v.begin();
  v.end();
} && !std::is_convertible_v<T, std::string>;

template <typename T>
std::string show(const T &v) {
  if constexpr (is_pair<T>::value) {
    return "(" + show(v.first) + ", " + show(v.second) + ")";
  } else if constexpr (Sequence<T>) {
    std::string s = "[";
    for (const auto &e : v) s += (s.size() > 1 ? ", " : "") + show(e);
    return s + "]";
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_enum_v<T>) {
    return std::to_string(static_cast<long long>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    // Exact bits: the microcontroller's printf has no floating point.
    uint64_t bits;
    double d = v;
    memcpy(&bits, &d, sizeof(bits));
    char hex[19] = "0x";
    for (int i = 0; i < 16; i++) hex[2 + i] = "0123456789abcdef"[(bits >> (60 - 4 * i)) & 15];
    return std::string(hex, 18) + " (double bits)";
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>)
      return std::to_string(static_cast<long long>(v));
    else
      return std::to_string(static_cast<unsigned long long>(v));
  } else if constexpr (std::is_pointer_v<T> && !std::is_convertible_v<T, const char *>) {
    return v == nullptr ? "null" : "pointer";
  } else if constexpr (std::is_convertible_v<T, const char *>) {
    const char *s = v;
    return s == nullptr ? "null" : "\"" + std::string(s) + "\"";
  } else if constexpr (std::is_constructible_v<std::string, T>) {
    return "\"" + std::string(v) + "\"";
  } else {
    return "(a value without a text form)";
  }
}

// Equality as the host tests meant it: C strings by their text.
template <typename A, typename B>
bool same(const A &a, const B &b) {
  if constexpr (std::is_convertible_v<A, const char *> && std::is_convertible_v<B, const char *>) {
    const char *x = a, *y = b;
    return x == y || (x != nullptr && y != nullptr && strcmp(x, y) == 0);
  } else if constexpr (std::is_integral_v<A> && std::is_integral_v<B>) {
    // By value, not by C's conversions: -1 is not 0xffffffff.
    if constexpr (std::is_signed_v<A> != std::is_signed_v<B>) {
      if constexpr (std::is_signed_v<A>) {
        if (a < 0) return false;
      } else {
        if (b < 0) return false;
      }
      return static_cast<unsigned long long>(a) == static_cast<unsigned long long>(b);
    } else {
      return a == b;
    }
  } else {
    return a == b;
  }
}

template <typename A, typename B>
bool eq(const char *file, int line, const char *expr, const A &got, const B &want, const std::string &label = "") {
  if (same(got, want)) return true;
  fail(file, line,
       traced(std::string(expr) + ": got " + show(got) + ", want " + show(want) +
              (label.empty() ? "" : " [" + label + "]")));
  return false;
}

inline bool check(const char *file, int line, const char *expr, bool ok, const std::string &label = "") {
  if (!ok) fail(file, line, traced(std::string(expr) + " is false" + (label.empty() ? "" : " [" + label + "]")));
  return ok;
}

// |got - want| <= tolerance.
inline bool near(const char *file, int line, const char *expr, double got, double want, double tolerance,
                 const std::string &label = "") {
  const double d = got > want ? got - want : want - got;
  if (d <= tolerance) return true;
  fail(file, line, traced(std::string(expr) + ": got " + show(got) + ", want " + show(want) + " within " +
                          show(tolerance) + (label.empty() ? "" : " [" + label + "]")));
  return false;
}

// Equal within four units in the last place, as GoogleTest's DOUBLE_EQ.
inline bool double_eq(const char *file, int line, const char *expr, double got, double want,
                      const std::string &label = "") {
  auto biased = [](double d) {
    uint64_t bits;
    memcpy(&bits, &d, sizeof(bits));
    const uint64_t sign = uint64_t{1} << 63;
    return (bits & sign) != 0 ? ~bits + 1 : bits | sign;
  };
  const uint64_t a = biased(got), b = biased(want);
  const bool is_nan = got != got || want != want;
  if (!is_nan && (a > b ? a - b : b - a) <= 4) return true;
  fail(file, line, traced(std::string(expr) + ": got " + show(got) + ", want " + show(want) +
                          (label.empty() ? "" : " [" + label + "]")));
  return false;
}

}  // namespace vc

// CASE_EQ(got, want[, label]) and CASE_TRUE(cond[, label]) return whether
// the check held, so a case can stop where going on makes no sense.
#define CASE_EQ(got, want, ...) vc::eq(__FILE__, __LINE__, #got, got, want __VA_OPT__(, ) __VA_ARGS__)
#define CASE_TRUE(cond, ...) vc::check(__FILE__, __LINE__, #cond, (cond) __VA_OPT__(, ) __VA_ARGS__)
#define CASE_NEAR(got, want, tolerance, ...) \
  vc::near(__FILE__, __LINE__, #got, got, want, tolerance __VA_OPT__(, ) __VA_ARGS__)
#define CASE_DOUBLE_EQ(got, want, ...) vc::double_eq(__FILE__, __LINE__, #got, got, want __VA_OPT__(, ) __VA_ARGS__)
#define VC_CAT2(a, b) a##b
#define VC_CAT(a, b) VC_CAT2(a, b)
// Adds label to the failures of the rest of the scope.
#define CASE_TRACE(label) vc::Trace VC_CAT(trace_, __LINE__)(label)

// Defines the group `var`, named after its file, from a list of
// {"Suite", "Name", function} cases.
#define VC_GROUP(var, ...)                                \
  static const vc::Case var##_cases[] = {__VA_ARGS__};    \
  extern const vc::Group var;                             \
  const vc::Group var = {var##_cases, sizeof(var##_cases) / sizeof(var##_cases[0])}
