// Random bytes for session keys: the kernel's generator, and nothing
// weaker when it fails.
#include <errno.h>
#include <sys/random.h>

#include "velvo_port.h"

extern "C" bool velvo_port_random(void *buf, size_t len) {
  unsigned char *p = static_cast<unsigned char *>(buf);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= (size_t) n;
  }
  return true;
}
