/*
 * Formats progress as a text bar and writes it to a stream. bytes() and percent() both lead to
 * draw(), which records the last percentage and whether a terminal line is still open; finish()
 * reads that flag to decide if a newline must come before its closing text.
 */
#include "progress.h"

#include <unistd.h>

namespace cloud {

Progress::Progress(std::string label, long total, FILE *out)
    : label_(std::move(label)), total_(total), out_(out), tty_(isatty(fileno(out)) == 1) {}

std::string Progress::bar(int pct, int width) {
  int shown = pct < 0 ? 0 : pct > 100 ? 100 : pct;
  // Rounds down: 45 percent at width 30 gives 45 * 30 / 100 = 13 hashes and 17 dashes.
  int full = shown * width / 100;
  char tail[8];
  snprintf(tail, sizeof(tail), "] %3d%%", pct);
  return "[" + std::string((size_t) full, '#') + std::string((size_t) (width - full), '-') + tail;
}

void Progress::bytes(long done) {
  int pct = total_ > 0 ? (int) (done * 100 / total_) : 100;
  draw(pct, done);
}

void Progress::percent(int pct, long done) {
  draw(pct, done);
}

void Progress::draw(int pct, long done) {
  if (pct == shown_ && !tty_) return;
  shown_ = pct;
  std::string text = label_ + " " + bar(pct);
  if (done >= 0) {
    text += "  " + std::to_string(done);
    if (total_ > 0) text += "/" + std::to_string(total_);
    text += " bytes";
  }
  if (tty_) {
    fprintf(out_, "\r\033[K%s", text.c_str());
    open_ = true;
  } else {
    fprintf(out_, "%s\n", text.c_str());
  }
  fflush(out_);
}

void Progress::finish(const std::string &failure) {
  if (tty_ && open_) fputc('\n', out_);
  open_ = false;
  fprintf(out_, "%s: %s\n", label_.c_str(), failure.empty() ? "done" : failure.c_str());
  fflush(out_);
}

}  // namespace cloud
