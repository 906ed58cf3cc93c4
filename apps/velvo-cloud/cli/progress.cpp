#include "progress.h"

#include <unistd.h>

#include "cx.h"

namespace cloud {
namespace {

std::string amount(double bytes) {
  char buf[32];
  if (bytes >= 1e6) {
    snprintf(buf, sizeof(buf), "%.1f MB", bytes / 1e6);
  } else if (bytes >= 1e3) {
    snprintf(buf, sizeof(buf), "%.1f kB", bytes / 1e3);
  } else {
    snprintf(buf, sizeof(buf), "%.0f B", bytes);
  }
  return buf;
}

}  // namespace

Progress::Progress(std::string label, long total, FILE *out, std::string unit)
    : label_(std::move(label)),
      total_(total),
      out_(out),
      unit_(std::move(unit)),
      tty_(isatty(fileno(out)) == 1),
      start_ms_(cx_millis()) {}

std::string Progress::bar(int pct, int width) {
  int shown = pct < 0 ? 0 : pct > 100 ? 100 : pct;
  int full = shown * width / 100;
  char tail[8];
  snprintf(tail, sizeof(tail), "] %3d%%", pct);
  return "[" + std::string((size_t) full, '#') + std::string((size_t) (width - full), '-') + tail;
}

std::string Progress::rate_text(long done, long total, uint64_t elapsed_ms, bool as_bytes) {
  if (elapsed_ms < 500 || done <= 0) return "";
  double per_s = done * 1000.0 / (double) elapsed_ms;
  char buf[64];
  std::string s = as_bytes ? amount(per_s) + "/s" : (snprintf(buf, sizeof(buf), "%.1f/s", per_s), buf);
  if (total > done) {
    long left = (long) ((total - done) / per_s + 0.5);
    snprintf(buf, sizeof(buf), ", %ld s left", left);
    s += buf;
  }
  return s;
}

void Progress::bytes(long done) {
  int pct = total_ > 0 ? (int) (done * 100 / total_) : 100;
  draw(pct, done);
}

void Progress::percent(int pct, long done) {
  draw(pct, done);
}

void Progress::draw(int pct, long done) {
  uint64_t now = cx_millis();
  if (tty_) {
    // A terminal is redrawn at most ten times a second, and at each new percent.
    if (pct == shown_ && now - drawn_ms_ < 100) return;
  } else if (pct / 10 == shown_ / 10 && shown_ >= 0) {
    return;  // logs get one line per tenth
  }
  shown_ = pct;
  drawn_ms_ = now;
  std::string text = label_ + " " + bar(pct);
  bool as_bytes = unit_ == "bytes";
  if (done >= 0) {
    text += "  " + (as_bytes ? amount((double) done) : std::to_string(done));
    if (total_ > 0) text += "/" + (as_bytes ? amount((double) total_) : std::to_string(total_));
    if (!as_bytes) text += " " + unit_;
    std::string rate = rate_text(done, total_, now - start_ms_, as_bytes);
    if (!rate.empty()) text += "  " + rate;
  }
  if (!note_.empty()) text += "  " + note_;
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
  double s = (double) (cx_millis() - start_ms_) / 1000;
  fprintf(out_, "%s: %s (%.1f s)\n", label_.c_str(), failure.empty() ? "done" : failure.c_str(), s);
  fflush(out_);
}

}  // namespace cloud
