/*
 * tarn.h - JSON library of the Velvo device SDK: callback tokenizer, path
 * lookup, printer with its own verbs, merge and pretty-print, and a JSON-RPC
 * dispatcher (jsonrpc_...). Independent of the networking library.
 *
 * Valid C11 and C++20. Records keep their documented field order.
 */
#ifndef TARN_H
#define TARN_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* TARN_H */
