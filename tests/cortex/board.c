/* What the test programs' board supplies to the library: the clock, from
   the semihosting host's. (Firmware using WebSocket masks or MQTT client
   ids supplies cx_random too.) */
#include <stdint.h>
#include <time.h>

#include "cx.h"

uint64_t cx_millis(void) { return (uint64_t) clock() * 1000 / CLOCKS_PER_SEC; }
