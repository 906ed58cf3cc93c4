// The simulated firmware update area: image chunks are dropped after the
// time a flash write would take.
#include <unistd.h>

#include "device.h"

namespace velvo {

void ota_write_chunk(const void *, size_t) { sleep(1); }

}  // namespace velvo
