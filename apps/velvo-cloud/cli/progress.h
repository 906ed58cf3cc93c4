// A progress bar on standard error: redrawn in place on a terminal, one
// line per tenth of the way otherwise (logs, pipes). Beside the bar: the
// bytes done, the rate and the time left.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <mutex>
#include <string>

namespace cloud {

class Progress {
 public:
  // total: bytes (0 while unknown). unit names what done counts ("bytes"
  // or, for a fleet, "devices").
  Progress(std::string label, long total, FILE *out = stderr, std::string unit = "bytes");
  void set_total(long total) { total_ = total; }
  // Bytes done; the bar shows done / total.
  void bytes(long done);
  // A percentage reported by someone else (the device); bytes are shown
  // beside it when known.
  void percent(int pct, long done = -1);
  // A text after the figures ("3 failed").
  void set_note(std::string note) { note_ = std::move(note); }
  // Ends the bar's line with "done" or the failure text.
  void finish(const std::string &failure = "");

  // "[#########-----------]  45%" for a bar of width characters.
  static std::string bar(int pct, int width = 30);
  // "1.2 MB/s, 12 s left" from bytes done of total after elapsed_ms ("" too
  // early to tell).
  static std::string rate_text(long done, long total, uint64_t elapsed_ms, bool as_bytes = true);

 private:
  void draw(int pct, long done);

  std::string label_;
  long total_;
  FILE *out_;
  std::string unit_;
  bool tty_;
  uint64_t start_ms_;
  std::string note_;
  int shown_ = -1;       // percentage last printed
  uint64_t drawn_ms_ = 0;
  bool open_ = false;    // a line is waiting for its end
};

}  // namespace cloud
