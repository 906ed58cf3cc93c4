// The device log: time-stamped lines in "velvo.log" in the data directory
// and on standard output, filtered by the device log level, the file
// rotated to "velvo.log.old" past its size limit.
#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include "agent_internal.h"

namespace velvo {
namespace {

constexpr int s_VelvoLogFileSizeLimit = 8192;  // "velvo.log" is rotated past it
constexpr const char *kLogFile = "velvo.log";
constexpr const char *kLogOld = "velvo.log.old";

std::string format_message(const char *fmt, va_list ap) {
  va_list again;
  va_copy(again, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  std::string text(n > 0 ? (size_t) n : 0, '\0');
  if (n > 0) vsnprintf(text.data(), text.size() + 1, fmt, again);
  va_end(again);
  return text;
}

}  // namespace
}  // namespace velvo

extern "C" void mlog(int ll, const char *fn, const char *fmt, ...) {
  using namespace velvo;
  AgentLock lock;
  if (ll > s_agent.VelvoLogLevel) return;
  std::string path = data_path(kLogFile);
  FILE *file = fopen(path.c_str(), "a+");
  FILE *streams[] = {file, stdout};
  time_t now = device_time();
  struct tm tm;
  char stamp[32];
  gmtime_r(&now, &tm);
  strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);
  va_list ap;
  va_start(ap, fmt);
  std::string message = mask_secrets(format_message(fmt, ap));
  va_end(ap);
  for (FILE *fp : streams) {
    if (fp == nullptr) continue;
    fprintf(fp, "%s %s: %s\r\n", stamp, fn != nullptr ? fn : "", message.c_str());
  }
  if (file == nullptr) return;
  long size = ftell(file);
  fclose(file);
  // rename replaces the previous ".old" file in one step.
  if (size > s_VelvoLogFileSizeLimit) rename(path.c_str(), data_path(kLogOld).c_str());
}
