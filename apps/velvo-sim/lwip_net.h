// The simulator's TCP/IP stack when the kit is built on lwIP (VELVO_LWIP):
// lwIP's own thread and one Ethernet interface on a tap device.
#pragma once

#include <string>

// Starts the stack with the interface on the existing tap device `tap`,
// address `cidr` ("192.168.77.2/24") and default gateway `gateway` (may be
// null). False with the reason in *why when an address does not parse.
bool lwip_net_start(const char *tap, const char *cidr, const char *gateway, std::string *why);
