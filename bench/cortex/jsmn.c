/* jsmn, the peer of the size table, compiled with the library's flags. */
#include "jsmn.h"
