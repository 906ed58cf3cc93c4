// A progress bar on standard error: redrawn in place on a terminal, one
// line per change of the shown percentage otherwise (logs, pipes).
#pragma once

#include <stdio.h>

#include <string>

namespace cloud {

class Progress {
 public:
  // total: bytes (0 while unknown).
  Progress(std::string label, long total, FILE *out = stderr);
  void set_total(long total) { total_ = total; }
  // Bytes done; the bar shows done / total.
  void bytes(long done);
  // A percentage reported by someone else (the device); bytes are shown
  // beside it when known.
  void percent(int pct, long done = -1);
  // Ends the bar's line with "done" or the failure text.
  void finish(const std::string &failure = "");

  // "[#########-----------]  45%" for a bar of width characters.
  static std::string bar(int pct, int width = 30);

 private:
  void draw(int pct, long done);

  std::string label_;
  long total_;
  FILE *out_;
  bool tty_;
  int shown_ = -1;     // percentage last printed
  bool open_ = false;  // a line is waiting for its end
};

}  // namespace cloud
