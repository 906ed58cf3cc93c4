#include "note.h"

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

namespace cloud {
namespace {
bool s_on = true;
}

void set_notes(bool on) {
  s_on = on;
}

void note(const char *fmt, ...) {
  if (!s_on) return;
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[16];
  strftime(stamp, sizeof(stamp), "%H:%M:%S", &tm);
  va_list ap;
  va_start(ap, fmt);
  printf("%s ", stamp);
  vprintf(fmt, ap);
  putchar('\n');
  fflush(stdout);
  va_end(ap);
}

}  // namespace cloud
