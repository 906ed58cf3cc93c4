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

/* Marks the names the shared library exports; the build hides the rest. */
#ifndef TARN_API
#if defined(__GNUC__) || defined(__clang__)
#define TARN_API __attribute__((visibility("default")))
#else
#define TARN_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================
 * Tokenizer and path lookup
 * ====================================================================== */

/* Token codes passed to tarn_cb_t and returned by tarn_find. Punctuation
 * is reported by its character code: '{' 123, '}' 125, '[' 91, ']' 93,
 * ',' 44, ':' 58. Codes 11..19 are scalar values. */
enum {
  TARN_TOKEN_NONE = 0,    /* no value (lookup failed); never passed to a callback */
  TARN_TOKEN_KEY = 1,     /* an object member's key, quotes included */
  TARN_TOKEN_STRING = 11, /* a string value, quotes included */
  TARN_TOKEN_NUMBER = 12,
  TARN_TOKEN_TRUE = 13,
  TARN_TOKEN_FALSE = 14,
  TARN_TOKEN_NULL = 15
};

/* Tokenizer results below zero. */
enum {
  TARN_ERROR_SYNTAX = -1, /* malformed, or the input ended too early */
  TARN_ERROR_DEPTH = -2   /* more than TARN_DEPTH_LIMIT containers open */
};

#define TARN_DEPTH_LIMIT 20

/* Tokenizer callback: token code, the whole input, the token's offset and
 * length in it, user data. A non-zero return stops the tokenizer. */
typedef int (*tarn_cb_t)(int tok, const char *s, int off, int len, void *ud);

/* Walks the first JSON value in s[0..len) and reports every token to cb
 * (which may be null: validation only). Returns the offset just past that
 * value (bytes after it are not examined), or past the token at which cb
 * asked to stop; TARN_ERROR_SYNTAX or TARN_ERROR_DEPTH on bad input.
 * Space, tab, CR and LF separate tokens. Looser than strict JSON: a comma
 * may precede a closing bracket; a number starts with '-' or a digit, has
 * the form [-]d*[.d*][(e|E)[-][+]d*] and ends in a digit (so leading
 * zeros, "-.5" and "2.e3" pass); a string ends at its first
 * unescaped quote and is not checked for valid escapes, control characters
 * (a NUL is an error) or UTF-8. */
TARN_API int tarn(const char *s, int len, tarn_cb_t cb, void *ud);

/* Token code of the value at path jp ("$", "$.a.b", "$.items[2].name";
 * "\." and "\[" put those characters into a key). 0 when not found, when jp
 * does not start with '$' or when the text is malformed before the value.
 * On success *tp and *tl (each may be null) locate the value's text: strings
 * with their quotes, containers from the opening to the closing bracket;
 * objects give 123 and arrays 91. Text after the value is not checked. */
TARN_API int tarn_find(const char *s, int n, const char *jp, const char **tp, int *tl);

/* 1 if the value at path is a number (stored in *v if v is not null), else 0. */
TARN_API int tarn_get_number(const char *s, int len, const char *path, double *v);
/* 1 if the value at path is true or false (*v = 1 or 0 if v not null), else 0. */
TARN_API int tarn_get_bool(const char *s, int len, const char *path, int *v);
/* Decodes the string at path into to (n bytes, NUL-terminated): \b \f \n \r
 * \t \\ \" and \u00XX (one byte). Returns the bytes stored without the NUL,
 * or -1 if the value is not a string, an escape is invalid (\/ included) or
 * the text and its NUL do not fit (to may then hold part of it). */
TARN_API int tarn_get_string(const char *s, int len, const char *path, char *to, int n);
/* Decodes pairs of hex digits of the string at path into to: stops at n
 * bytes, at an odd last character or at a character that is not a hex
 * digit; NUL-terminates if there is room. Returns the bytes decoded, or -1
 * if the value is not a string. */
TARN_API int tarn_get_hex(const char *s, int len, const char *path, char *to, int n);
/* tarn_base64_dec of the string at path; 0 if the value is not a string. */
TARN_API int tarn_get_base64(const char *s, int len, const char *path, char *to, int n);
/* Decodes whole groups of four Base64 characters of src[0..n) into dst,
 * at most dlen bytes, then a NUL if there is room. Characters outside the
 * alphabet are not rejected. Returns the bytes stored. */
TARN_API int tarn_base64_dec(const char *src, int n, char *dst, int dlen);

/* Iterates over the top-level object or array of s[0..n): returns the offset
 * just past the next member or element that starts after off, 0 when there
 * is none; start with off 0 and pass each result back in. Members: *koff and
 * *klen locate the key (quotes included). Elements: *koff is the index and
 * *klen 0. *voff, *vlen, *vtype locate the value and give its token code
 * (123 or 91 for containers). Any pointer may be null. Each call tokenizes
 * from the start, so it suits small containers. */
TARN_API int tarn_next(const char *s, int n, int off, int *koff, int *klen, int *voff,
              int *vlen, int *vtype);

/* ======================================================================
 * Printer
 * ====================================================================== */

/* Output callback: receives len bytes (not NUL-terminated), returns the
 * number it accepted. Every printer returns the sum of these returns. */
typedef int (*tarn_print_fn_t)(const char *buf, int len, void *userdata);
/* Nested printer for %M: prints through fn/fndata, may take further
 * arguments from *ap, returns the bytes printed. */
typedef int (*tarn_vprint_fn_t)(tarn_print_fn_t fn, void *fndata, va_list *ap);

/* User data of tarn_print_fixed_buf. */
typedef struct tarn_fixedbuf {
  char *ptr; /* the caller's buffer */
  int size;  /* its size in bytes */
  int len;   /* bytes stored so far (start at 0); a NUL always follows them */
} tarn_fixedbuf;

/* Sinks. fixed_buf: fndata is a tarn_fixedbuf; appends what fits in size-1
 * bytes, keeps the text NUL-terminated, returns the bytes stored.
 * dynamic_buf: fndata is a char ** holding a heap string or null; appends
 * and returns len, or 0 (string unchanged) when memory runs out; the caller
 * frees the string. The block grows by doubling and keeps the text's length
 * in its spare bytes, so appending costs in proportion to len only;
 * between calls the caller may read the string but not change it. The text
 * must not contain NUL bytes. null: stores nothing, returns len (measures). */
TARN_API int tarn_print_fixed_buf(const char *ptr, int len, void *fndata);
TARN_API int tarn_print_dynamic_buf(const char *ptr, int len, void *fndata);
TARN_API int tarn_print_null(const char *ptr, int len, void *userdata);

/* Value printers; each returns the total of fn's returns. tarn_print_buf
 * passes buf to fn in one call (none when len <= 0). */
TARN_API int tarn_print_buf(tarn_print_fn_t fn, void *fnd, const char *buf, int len);
TARN_API int tarn_print_long(tarn_print_fn_t fn, void *fnd, long val, int is_signed);
TARN_API int tarn_print_int(tarn_print_fn_t fn, void *fnd, int v, int s);
/* Same text as cx_dtoa: width significant digits ("inf", "-inf" and "nan"
 * are not valid JSON); a width below 1 counts as 1. */
TARN_API int tarn_print_dbl(tarn_print_fn_t fn, void *fnd, double d, int width);
/* Quoted; \b \f \n \r \t \\ \" escaped, all other bytes (NUL included) raw. */
TARN_API int tarn_print_str(tarn_print_fn_t fn, void *fnd, const char *s, int len);
/* Quoted Base64 text of n bytes, with '=' padding. */
TARN_API int tarn_print_b64(tarn_print_fn_t fn, void *fnd, const unsigned char *s, int n);

/* Formatter. Verbs: %Q (const char *, quoted; null gives ""), %.*Q (int,
 * const char *), %d %u (int), %ld %lu (long), %B (int: true/false), %s
 * (const char *, raw; null prints nothing), %.*s (int, const char *), %g
 * (double, 6 digits), %.*g (int digits, double), %V (int, bytes: quoted
 * Base64), %H (int, bytes: quoted lowercase hex), %M (tarn_vprint_fn_t and
 * its own arguments). No flags or widths; any other %x prints nothing and
 * takes no argument (%% included); an 'l' before other verbs is ignored. */
TARN_API int tarn_vprintf(tarn_print_fn_t fn, void *fnd, const char *fmt, va_list *ap);
TARN_API int tarn_printf(tarn_print_fn_t fn, void *fnd, const char *fmt, ...);
/* Formats into buf (len bytes, NUL-terminated also when nothing is
 * printed); returns the bytes stored, not the length the whole output
 * would have had. */
TARN_API int tarn_snprintf(char *buf, size_t len, const char *fmt, ...);
/* Formats into a fresh heap string the caller frees; null if nothing was
 * printed (or memory ran out before anything was stored). */
TARN_API char *tarn_aprintf(const char *fmt, ...);

/* Prints object s updated by object s2: members of s2 replace those of s
 * with the same key (objects on both sides are merged recursively), a null
 * in s2 deletes the key, members only in s2 are appended. Keys are compared
 * as written, byte for byte. Nothing is printed if n < 2. Returns the bytes
 * printed. Input is not validated. */
TARN_API int tarn_merge(const char *s, int n, const char *s2, int n2, tarn_print_fn_t fn,
               void *userdata);
/* Re-prints s with one token per line indented by pad ("" gives the compact
 * form). Returns the bytes printed, or -1 if s is malformed (what was printed
 * stays printed). */
TARN_API int tarn_pretty(const char *s, int n, const char *pad, tarn_print_fn_t fn,
                void *userdata);
/* 1 if pattern s1[0..n1) matches text s2[0..n2), else 0. '?' one byte, '*'
 * a run without '/', '#' any run; other bytes match themselves. */
TARN_API int tarn_globmatch(const char *s1, int n1, const char *s2, int n2);

/* ======================================================================
 * JSON-RPC dispatcher
 * ====================================================================== */

struct jsonrpc_request;

/* One registered method, owned by the caller; chained into a list. */
typedef struct jsonrpc_method {
  const char *method;                      /* name, used as a glob pattern */
  int32_t method_sz;                       /* its length without the NUL */
  void (*cb)(struct jsonrpc_request *r);   /* handler */
  struct jsonrpc_method *next;             /* next record or null */
} jsonrpc_method;

typedef struct jsonrpc_ctx {
  struct jsonrpc_method *methods; /* head of the method list, most recent first */
  tarn_print_fn_t response_cb;    /* receives response frames; may be null */
  void *response_cb_data;         /* user data of response_cb */
} jsonrpc_ctx;

/* One frame being processed; lives only during the handler call. All
 * pointers point into the caller's frame. */
typedef struct jsonrpc_request {
  struct jsonrpc_ctx *ctx; /* context processing the frame */
  const char *frame;       /* the whole frame */
  int32_t frame_len;
  const char *params;      /* raw "params" value; "" (never null) if absent */
  int32_t params_len;
  const char *id;          /* raw "id" value (a string keeps its quotes); null if absent */
  int32_t id_len;          /* 0 for a notification */
  const char *method;      /* raw "method" value, quotes included */
  int32_t method_len;
  tarn_print_fn_t fn;      /* where every reply byte goes */
  void *fndata;            /* user data of fn */
  void *userdata;          /* from the caller of jsonrpc_ctx_process */
} jsonrpc_request;

/* The context the agent uses. */
TARN_API extern struct jsonrpc_ctx jsonrpc_default_context;

/* Empties the method list and stores the response callback. */
TARN_API void jsonrpc_ctx_init(struct jsonrpc_ctx *ctx, tarn_print_fn_t response_cb,
                      void *response_cb_data);
/* Initialises the default context and registers the built-in "RPC.List". */
TARN_API void jsonrpc_init(tarn_print_fn_t response_cb, void *userdata);

/* Pushes a caller-owned record (method, method_sz and cb filled in) at the
 * head of the list: the latest registration matching a name wins. A record
 * must not be registered twice. */
static inline void jsonrpc_ctx_register(struct jsonrpc_ctx *ctx,
                                        struct jsonrpc_method *m) {
  m->next = ctx->methods;
  ctx->methods = m;
}
static inline void jsonrpc_register(struct jsonrpc_method *m) {
  jsonrpc_ctx_register(&jsonrpc_default_context, m);
}

/* Processes one frame of len bytes (need not be NUL-terminated): a response
 * (top-level "result" or "error") goes to ctx->response_cb; a request is
 * handed to the first matching method, replies go to fn/fndata; a frame
 * without a string "method" gets a -32700 reply echoing the frame; an
 * unknown method gets -32601 "method not found". */
TARN_API void jsonrpc_ctx_process(struct jsonrpc_ctx *ctx, const char *buf, int32_t len,
                         tarn_print_fn_t fn, void *fndata, void *ud);

/* Success reply {"id":ID,"result":RESULT}\n, RESULT printed by the
 * tarn_printf format result_fmt (null gives null). Nothing is written for a
 * request without id. Return the bytes written. */
TARN_API int jsonrpc_return_success(struct jsonrpc_request *r, const char *result_fmt, ...);
TARN_API int jsonrpc_return_successv(struct jsonrpc_request *r, const char *result_fmt,
                            va_list *ap);
/* Error reply {"id":ID,"error":{"code":CODE,"message":MSG[,"data":DATA]}}\n;
 * message null gives "", data only when data_fmt is not null. Nothing is
 * written for a request without id. Return the bytes written. */
TARN_API int jsonrpc_return_error(struct jsonrpc_request *r, int code, const char *message,
                         const char *data_fmt, ...);
TARN_API int jsonrpc_return_errorv(struct jsonrpc_request *r, int code, const char *message,
                          const char *data_fmt, va_list *ap);

/* Handler of "RPC.List": the registered names in list order. */
TARN_API void jsonrpc_list(struct jsonrpc_request *r);

#ifdef __cplusplus
}
#endif

#endif /* TARN_H */
