// SNTP replies converted to Unix milliseconds.
#include "cases.h"
#include <stdint.h>

#include <string>

#include "sntp_packets.h"

namespace {

using namespace sntp_msg;

// The seconds field is moved to the Unix epoch by subtracting 2208988800, so 3900000000 becomes
// 1691011200. The fraction counts units of 1/2^32 second and is rounded down: 4294967 units fall
// just short of a millisecond and give 0, 4294968 give 1.
void SntpParse_Conversion() {
  struct Case {
    const char *what;
    std::string bytes;
    // Signed, because times before the Unix epoch are negative. Seconds with the top bit clear
    // belong to the next era and gain 2^32 first: 0 becomes 4294967296 - 2208988800 = 2085978496.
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
      {"last second of the first era", packet(lvm(4, 4), 1, 0xffffffffu, 0), 2085978495000},
      // 2036-02-07 06:28:16 UTC starts the next era at 0.
      {"next era begins", packet(lvm(4, 4), 1, 0, kHalf), 2085978496500},
      {"next era", packet(lvm(4, 4), 1, 1000, 0), (1000 + 0x100000000LL - 2208988800LL) * 1000},
      {"last of the next era's half", packet(lvm(4, 4), 1, 0x7fffffffu, 0),
       (0x17fffffffLL - 2208988800LL) * 1000},
      // The top bit set: 1968 on, so a time before 1970 stays negative.
      {"1968", packet(lvm(4, 4), 1, kHalf, 0), (0x80000000LL - 2208988800LL) * 1000},
  };
  for (const Case &k : cases) {
    // Many rows share the same expected time, so the label is needed to tell which one failed.
    CASE_TRACE(k.what);
    CASE_EQ(parse(k.bytes), k.ms);
  }
}

}  // namespace

VC_GROUP(sntp_cases,
         {"SntpParse", "Conversion", SntpParse_Conversion});
