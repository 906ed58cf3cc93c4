// lwIP for the simulator: the stack's thread, then the tap interface added
// and brought up on that thread, which holds the core lock there. The tap
// device is made by whoever runs the simulator (PRECONFIGURED_TAPIF keeps
// lwIP from configuring its host side).
#include "lwip_net.h"

#include <semaphore.h>
#include <stdlib.h>
#include <string.h>

#include <lwip/ip4_addr.h>
#include <lwip/netif.h>
#include <lwip/tcpip.h>
extern "C" {  // the unix port's header declares it for C only
#include <netif/tapif.h>
}

namespace {

struct setup {
  ip4_addr_t ip, mask, gw;
  sem_t done;
};

netif s_tap;

// Debian's liblwip0 allocates its pool buffers for 592 bytes of frame but
// fills them as if they held a full Ethernet frame: a larger frame received
// overruns the heap. Frames stay within it on a link of this MTU (the IPv4
// minimum), which the tap's host side must have as well.
constexpr u16_t kMtu = 576;

void bring_up(void *arg) {
  setup *s = static_cast<setup *>(arg);
  netif_add(&s_tap, &s->ip, &s->mask, &s->gw, nullptr, tapif_init, tcpip_input);
  s_tap.mtu = kMtu;
  netif_set_default(&s_tap);
  netif_set_link_up(&s_tap);
  netif_set_up(&s_tap);
  sem_post(&s->done);
}

bool parse_cidr(const char *cidr, ip4_addr_t *ip, ip4_addr_t *mask) {
  const char *slash = strchr(cidr, '/');
  std::string addr = slash != nullptr ? std::string(cidr, (size_t) (slash - cidr)) : cidr;
  char *end = nullptr;
  long bits = slash != nullptr ? strtol(slash + 1, &end, 10) : 24;
  if (slash != nullptr && (slash[1] == '\0' || *end != '\0' || bits < 1 || bits > 32)) {
    return false;
  }
  ip4_addr_set_u32(mask, lwip_htonl(bits == 32 ? 0xffffffffu : ~(0xffffffffu >> bits)));
  return ip4addr_aton(addr.c_str(), ip) != 0;
}

}  // namespace

bool lwip_net_start(const char *tap, const char *cidr, const char *gateway, std::string *why) {
  setup s = {};
  if (!parse_cidr(cidr, &s.ip, &s.mask)) {
    *why = std::string("not an IPv4 address with a prefix length: ") + cidr;
    return false;
  }
  if (gateway != nullptr && ip4addr_aton(gateway, &s.gw) == 0) {
    *why = std::string("not an IPv4 address: ") + gateway;
    return false;
  }
  setenv("PRECONFIGURED_TAPIF", tap, 1);
  sem_init(&s.done, 0, 0);
  tcpip_init(bring_up, &s);
  while (sem_wait(&s.done) != 0) {
  }
  sem_destroy(&s.done);
  return true;
}
