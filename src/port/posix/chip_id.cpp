// The simulated chip identifier: a 64-bit hash of a text, by default "hi",
// the same on every run; simulators of one host tell themselves apart by
// giving other texts.
#include <string.h>

#include "posix_port.h"
#include "velvo_port.h"

namespace velvo {

uint64_t eha(const void *key, size_t len) {
  constexpr uint64_t m = 0xc6a4a7935bd1e995ULL;
  constexpr int r = 47;
  constexpr uint64_t seed = 0xafc28475bc910f34ULL;
  const unsigned char *p = static_cast<const unsigned char *>(key);
  uint64_t h = seed ^ (len * m);
  size_t blocks = len / 8;
  for (size_t i = 0; i < blocks; i++) {
    uint64_t k;
    memcpy(&k, p + 8 * i, sizeof(k));  // little-endian host
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  const unsigned char *tail = p + 8 * blocks;
  size_t rest = len & 7;
  if (rest != 0) {
    for (size_t i = rest; i-- > 0;) h ^= (uint64_t) tail[i] << (8 * i);
    h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

}  // namespace velvo

extern "C" uint64_t velvo_port_chip_id(const char *name) { return velvo::eha(name, strlen(name)); }
