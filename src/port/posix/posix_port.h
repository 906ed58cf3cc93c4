// What the simulator's port files share beyond velvo_port.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace velvo {

// MurmurHash64A with the chip seed: the simulated chip identifier is this
// hash of a text (chip_id.cpp).
uint64_t eha(const void *key, size_t len);

}  // namespace velvo
