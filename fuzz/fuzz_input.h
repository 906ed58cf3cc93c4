// Helpers shared by the fuzz targets: taking option bytes off the front of
// an input, cutting the rest into pieces, stopping on a broken invariant,
// and a log sink that keeps nothing. Header-only and free of library
// calls, so the JSON targets need nothing but the JSON library.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <string_view>

// A broken invariant is a finding like a crash: abort, so that libFuzzer
// keeps the input and the replay test fails.
#define VF_CHECK(cond)                                                          \
  do {                                                                          \
    if (!(cond)) {                                                              \
      fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      abort();                                                                  \
    }                                                                           \
  } while (0)

namespace vf {

// Reads an input from the front; exhausted reads give zeros and empty views.
class Input {
 public:
  Input(const uint8_t *data, size_t size) : p_(data), n_(size) {}

  size_t left() const { return n_; }
  const uint8_t *data() const { return p_; }

  uint8_t byte() {
    if (n_ == 0) return 0;
    n_--;
    return *p_++;
  }

  uint16_t u16() {
    uint16_t hi = byte();
    return (uint16_t) ((hi << 8) | byte());
  }

  // The bytes up to the next sep (which is consumed too), or all the rest.
  std::string_view until(char sep) {
    size_t i = 0;
    while (i < n_ && p_[i] != (uint8_t) sep) i++;
    std::string_view v(reinterpret_cast<const char *>(p_), i);
    size_t used = i < n_ ? i + 1 : i;
    p_ += used;
    n_ -= used;
    return v;
  }

  std::string_view rest() {
    std::string_view v(reinterpret_cast<const char *>(p_), n_);
    p_ += n_;
    n_ = 0;
    return v;
  }

 private:
  const uint8_t *p_;
  size_t n_;
};

// Cuts bytes into successive pieces, as a socket might deliver them. The
// lengths come from a small generator seeded by `seed`, between 1 and
// (seed & 0x7f) + 1 bytes; seed 0 delivers everything in one piece, so a
// seed file written with a leading option byte of 0 is read as it is.
class Pieces {
 public:
  Pieces(std::string_view bytes, uint8_t seed) : s_(bytes), seed_(seed), state_(seed * 2654435761u + 1) {}

  bool next(std::string_view *piece) {
    if (s_.empty()) return false;
    size_t n = s_.size();
    if (seed_ != 0) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 17;
      state_ ^= state_ << 5;
      size_t most = (size_t) (seed_ & 0x7f) + 1;
      size_t len = 1 + state_ % most;
      if (len < n) n = len;
    }
    *piece = s_.substr(0, n);
    s_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view s_;
  uint8_t seed_;
  uint32_t state_;
};

// A log sink that drops every character (for cx_log_set_fn).
inline void discard_log(unsigned char) {}

// True when [p, p + n) lies inside [base, base + len).
inline bool inside(const char *p, size_t n, const char *base, size_t len) {
  return p >= base && p <= base + len && n <= (size_t) (base + len - p);
}

}  // namespace vf
