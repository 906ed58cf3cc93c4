/* What the test program's board supplies to the library: the clock, from
   the semihosting host's, and random bytes, which the cases use only for
   ids. */
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include "cx.h"

uint64_t cx_millis(void) { return (uint64_t) clock() * 1000 / CLOCKS_PER_SEC; }

void cx_random(void *buf, size_t len) {
  unsigned char *p = (unsigned char *) buf;
  for (size_t i = 0; i < len; i++) p[i] = (unsigned char) (rand() & 0xff);
}
