// Pieces shared by the files of the JSON library; not part of its interface.
#pragma once

#include "tarn.h"

namespace tarn_internal {

// The JSON number grammar of this library (see tarn()): value of the
// number at p[0..len).
double mystrtod(const char *p, int len);

}  // namespace tarn_internal
