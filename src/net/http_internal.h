// Shared by the HTTP source files: the protocol handler, the status texts
// and a formatted send with a stack buffer. Not part of the public
// interface.
#pragma once

#include <stdarg.h>

#include "cx.h"

// The HTTP protocol handler of connections made by cx_http_listen and
// cx_http_connect.
void http_cb(cx_connection *c, int ev, void *ev_data, void *fn_data);

// Reason phrase of a status code; "OK" for codes the table lacks.
const char *cx_http_status_code_str(int status_code);

// True when the message's Transfer-Encoding is exactly "chunked".
bool cx_is_chunked(cx_http_message *hm);

// Formats into a stack buffer (the heap when longer) and queues the text;
// cheaper than formatting character by character into the send buffer.
void cx_http_sendf(cx_connection *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
