/*
 * velvo.h - the Velvo device agent: links a device to the cloud
 * device-management service over a secure WebSocket, answers its JSON-RPC
 * calls, keeps configuration and a log, and synchronises the clock.
 *
 * Valid C11 and C++20.
 */
#ifndef VELVO_H
#define VELVO_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "cx.h"
#include "tarn.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* VELVO_H */
