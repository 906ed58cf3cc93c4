// SNTP replies converted to Unix milliseconds.
#include "cases.h"
#include <stdint.h>

#include <string>

#include "sntp_packets.h"

namespace {

using namespace sntp_msg;

void SntpParse_Conversion() {
  struct Case {
    const char *what;
    std::string bytes;
    int64_t ms;
  } cases[] = {
      {"version 3, half a second", packet(lvm(3, 4), 1, 3900000000u, kHalf), 1691011200500},
      {"no fraction", packet(lvm(4, 4), 1, 3900000000u, 0), 1691011200000},
      {"largest fraction", packet(lvm(4, 4), 1, 3900000000u, 0xffffffffu), 1691011200999},
      {"one unit short of a millisecond", packet(lvm(4, 4), 1, 3900000000u, 4294967u), 1691011200000},
      {"one millisecond", packet(lvm(4, 4), 1, 3900000000u, 4294968u), 1691011200001},
      {"broadcast", packet(lvm(4, 5), 3, 3900000000u, kHalf), 1691011200500},
      {"leap bits ignored", packet((uint8_t) (0xc0 | lvm(4, 4)), 1, 3900000000u, 0), 1691011200000},
      {"trailing bytes", packet(lvm(4, 4), 1, 3900000000u, 0) + std::string(20, 'x'), 1691011200000},
      {"epoch", packet(lvm(4, 4), 1, 2208988800u, 0), 0},
      {"largest seconds", packet(lvm(4, 4), 1, 0xffffffffu, 0), 2085978495000},
      // Before 1970, and the timestamps of the era starting in 2036.
      {"before 1970", packet(lvm(4, 4), 1, 1000, kHalf), (1000 - 2208988800LL) * 1000 + 500},
  };
  for (const Case &k : cases) {
    CASE_TRACE(k.what);
    CASE_EQ(parse(k.bytes), k.ms);
  }
}

}  // namespace

VC_GROUP(sntp_cases,
         {"SntpParse", "Conversion", SntpParse_Conversion});
