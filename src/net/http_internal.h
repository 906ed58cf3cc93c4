// Shared by the HTTP and WebSocket source files: the protocol handler, the
// status texts and formatting with a stack buffer. Not part of the public
// interface.
#pragma once

#include <stdarg.h>
#include <stdlib.h>

#include "cx.h"

// The HTTP protocol handler of connections made by cx_http_listen and
// cx_http_connect.
void http_cb(cx_connection *c, int ev, void *ev_data, void *fn_data);

// cx_http_parse that also tells, for a malformed head, the offset of the
// forbidden byte or of the header line that made it malformed (0: the
// start line), so that errors can name a position instead of the bytes.
int cx_http_parse_at(const char *s, size_t len, cx_http_message *hm, size_t *bad_at);

// The offset in a parsed head of what a server refuses although the parser
// takes it: a CR not followed by LF, or a header line folded onto the one
// before it (a line that starts with a blank). Either could make this
// server and a proxy in front of it read different headers. -1 when the
// head has neither.
long cx_http_head_fault(const cx_http_message *hm);

// Reports an error as cx_error does, but the connection closes only once
// what is queued for it (a 400 reply, a close frame) has left.
void cx_error_after_send(cx_connection *c, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Reason phrase of a status code; "OK" for codes the table lacks.
const char *cx_http_status_code_str(int status_code);

// Formats into a stack buffer (the heap when longer) and queues the text;
// cheaper than formatting character by character into the send buffer.
void cx_http_sendf(cx_connection *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

namespace cx_http {

// A text formatted into N bytes on the stack, or a heap string when
// longer. Without memory for that (ok false) the text is empty; a null
// format gives the empty text too.
template <size_t N>
struct formatted {
  char mem[N];
  char *buf = mem;
  size_t len = 0;
  bool ok = true;
  formatted(const char *fmt, va_list ap) {
    mem[0] = '\0';
    if (fmt != nullptr) len = cx_vasprintf(&buf, N, fmt, ap);
    if (buf == nullptr) {
      buf = mem;
      mem[0] = '\0';  // a cut text may be left in it
      len = 0;
      ok = false;
    }
  }
  ~formatted() {
    if (buf != mem) free(buf);
  }
  formatted(const formatted &) = delete;
  formatted &operator=(const formatted &) = delete;
};

}  // namespace cx_http
