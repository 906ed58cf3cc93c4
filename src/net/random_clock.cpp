// The two calls into the host system that the address helpers offer:
// random bytes and the wall clock in milliseconds.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "cx.h"

void cx_random(void *buf, size_t len) {
  unsigned char *p = (unsigned char *) buf;
  bool done = false;
  FILE *fp = fopen("/dev/urandom", "rb");
  if (fp != nullptr) {
    done = fread(p, 1, len, fp) == len;
    fclose(fp);
  }
  // Weak fallback for hosts without the device: good for ids, not keys.
  if (!done) {
    for (size_t i = 0; i < len; i++) p[i] = (unsigned char) (rand() & 0xff);
  }
}

uint64_t cx_millis(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (uint64_t) ts.tv_sec * 1000 + (uint64_t) ts.tv_nsec / 1000000;
}
