// HTTP/1.1 on connections: the protocol handler that cuts messages out of
// the receive buffer (pipelining, bodies in pieces, chunked coding removed
// in place), the reply and chunk writers, and the upload receiver.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "common/hex.h"
#include "cx.h"
#include "http_internal.h"

using velvo::detail::is_hex_digit;

namespace {

constexpr size_t kUnknown = (size_t) -1;

// While a body streams through http_cb, pfn_data counts the body bytes the
// handler has still to take away.
size_t count_of(const cx_connection *c) { return (size_t) (uintptr_t) c->pfn_data; }
void set_count(cx_connection *c, size_t n) { c->pfn_data = (void *) (uintptr_t) n; }

// True when the message's Transfer-Encoding is exactly "chunked".
bool cx_is_chunked(cx_http_message *hm) {
  cx_str *te = cx_http_get_header(hm, "Transfer-Encoding");
  return te != nullptr && cx_vcasecmp(te, "chunked") == 0;
}

struct chunk_len {
  long whole;      // bytes of the whole chunk; 0 incomplete, -1 malformed
  size_t dataofs;  // data start from the chunk's first byte
  size_t datalen;  // data bytes
};

// A chunk is hex digits, CR LF, that many bytes, CR LF. Extensions,
// trailers and sizes beyond 15 significant digits are refused.
chunk_len get_chunk_length(const char *buf, size_t len) {
  chunk_len r = {0, 0, 0};
  size_t i = 0, significant = 0;
  for (; i < len && buf[i] != '\r'; i++) {
    if (!is_hex_digit(buf[i])) return {-1, 0, 0};
    if (significant > 0 || buf[i] != '0') significant++;
  }
  if (i == len) return r;
  if (i == 0 || significant > 15) return {-1, 0, 0};
  if (i + 1 >= len) return r;
  if (buf[i + 1] != '\n') return {-1, 0, 0};
  size_t size = (size_t) cx_unhexn(buf, i);
  size_t whole = i + 2 + size + 2;
  if (whole > len) return r;
  if (buf[whole - 2] != '\r' || buf[whole - 1] != '\n') return {-1, 0, 0};
  return {(long) whole, i + 2, size};
}

enum walk_result { WALK_INCOMPLETE, WALK_DONE, WALK_TAKEN, WALK_ERROR };

// Moves the data of every chunk down behind the head and drops the
// framing; bytes behind the last chunk (a next message) stay.
void compact_chunks(cx_connection *c, cx_http_message *hm, size_t n) {
  char *buf = reinterpret_cast<char *>(c->recv.buf);
  size_t dst = n, src = n;
  for (;;) {
    chunk_len ch = get_chunk_length(buf + src, c->recv.len - src);
    if (ch.whole <= 0) break;  // walked just before: cannot happen
    memmove(buf + dst, buf + src + ch.dataofs, ch.datalen);
    dst += ch.datalen;
    src += (size_t) ch.whole;
    if (ch.datalen == 0) break;
  }
  cx_iobuf_del(&c->recv, dst, src - dst);
  hm->body = cx_str_n(buf + n, dst - n);
  hm->message = cx_str_n(buf, dst);
}

// Reports every chunk in the buffer, from the first one, as
// CX_EV_HTTP_CHUNK; chunks the handler leaves are reported again at the
// next read.
walk_result walkchunks(cx_connection *c, cx_http_message *hm, size_t n, size_t *bad_at) {
  size_t offset = 0;
  while (n + offset < c->recv.len) {
    const char *at = reinterpret_cast<const char *>(c->recv.buf) + n + offset;
    chunk_len ch = get_chunk_length(at, c->recv.len - n - offset);
    if (ch.whole < 0) {
      *bad_at = n + offset;
      return WALK_ERROR;
    }
    if (ch.whole == 0) return WALK_INCOMPLETE;
    hm->chunk = cx_str_n(at + ch.dataofs, ch.datalen);
    size_t before = c->recv.len;
    cx_call(c, CX_EV_HTTP_CHUNK, hm);
    if (c->pfn != http_cb) return WALK_INCOMPLETE;  // the handler switched protocols
    bool taken = c->recv.len != before;
    if (!taken) offset += (size_t) ch.whole;
    // A zero size ends the body, however many digits spell it.
    if (ch.datalen == 0) {
      if (taken) return WALK_TAKEN;
      compact_chunks(c, hm, n);
      return WALK_DONE;
    }
  }
  return WALK_INCOMPLETE;
}

// Raises the empty last piece of a body the handler has taken away and
// drops the head.
void finish_taken_body(cx_connection *c, cx_http_message *hm, size_t n) {
  hm->chunk.len = 0;
  cx_call(c, CX_EV_HTTP_CHUNK, hm);
  cx_iobuf_del(&c->recv, 0, n);
}

constexpr struct {
  int code;
  const char *text;
} kStatusText[] = {
    {100, "Continue"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {411, "Length Required"},
    {416, "Range Not Satisfiable"},
    {418, "I'm a teapot"},
    {426, "Upgrade Required"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {504, "Gateway Timeout"},
};

// A server answers a head it will not serve, 400 or 411, and reads no
// more from the connection. A request body without a length would run
// until the client closes, leaving no way to answer it; a bare CR or a
// folded line could be read otherwise by a proxy in front.
bool refused_head(cx_connection *c, cx_http_message *hm) {
  long fault = cx_http_head_fault(hm);
  bool unframed = hm->body.len == kUnknown && !cx_is_chunked(hm) &&
                  !(hm->method.len >= 5 && cx_ncasecmp(hm->method.ptr, "HTTP/", 5) == 0);
  if (fault < 0 && !unframed) return false;
  bool negative = cx_http_get_header(hm, "Content-Length") != nullptr;  // it says -1
  int status = fault >= 0 || negative ? 400 : 411;
  cx_http_reply(c, status, "Connection: close\r\n", "%s\n", cx_http_status_code_str(status));
  if (fault >= 0) {
    cx_error_after_send(c, "HTTP parse: bad head at byte %ld of %lu", fault,
                        (unsigned long) c->recv.len);
  } else {
    cx_error_after_send(c, "HTTP request body without a length");
  }
  return true;
}

}  // namespace

const char *cx_http_status_code_str(int status_code) {
  for (const auto &e : kStatusText) {
    if (e.code == status_code) return e.text;
  }
  return "OK";
}

void cx_http_sendf(cx_connection *c, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  cx_http::formatted<512> text(fmt, ap);
  va_end(ap);
  if (text.ok) cx_send(c, text.buf, text.len);  // no memory: the text is lost
}

void cx_error_after_send(cx_connection *c, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  cx_http::formatted<256> text(fmt, ap);
  va_end(ap);
  cx_error(c, "%s", text.buf);
  // Nothing more is read or handled: what follows a protocol error
  // cannot be framed.
  cx_iobuf_del(&c->recv, 0, c->recv.len);
  c->is_full = 1;
  if (!c->is_closing) return;
  c->is_closing = 0;
  c->is_draining = 1;
}

void http_cb(cx_connection *c, int ev, void *ev_data, void *) {
  if (ev != CX_EV_READ && ev != CX_EV_CLOSE) return;
  // A handler that switched protocols (WebSocket, file transfer) leaves
  // the bytes behind its message to the new handler.
  while (c->recv.buf != nullptr && c->recv.len > 0 && c->pfn == http_cb) {
    const char *buf = reinterpret_cast<const char *>(c->recv.buf);
    cx_http_message hm;
    size_t bad_at = 0;
    int n = cx_http_parse_at(buf, c->recv.len, &hm, &bad_at);
    bool chunked = n > 0 && cx_is_chunked(&hm);
    if (n > 0 && !c->is_client && refused_head(c, &hm)) break;
    if (ev == CX_EV_CLOSE) {
      if (n <= 0) break;
      // Only a body without a length runs until the close; one that
      // stops short of its length or its last chunk is cut, not complete.
      if (chunked || (hm.message.len != kUnknown && c->recv.len < hm.message.len)) {
        unsigned long got = (unsigned long) (c->recv.len - (size_t) n);
        if (chunked) {
          cx_error(c, "HTTP body cut at byte %lu of a chunked body", got);
        } else {
          cx_error(c, "HTTP body cut at %lu of %lu bytes", got, (unsigned long) hm.body.len);
        }
        break;
      }
      if (hm.message.len == kUnknown) {
        hm.message.len = c->recv.len;  // whatever came before the close
        hm.body.len = hm.message.len - (size_t) n;
      }
    } else if (chunked) {
      // The coding frames the body, whatever a Content-Length says.
      hm.body.len = hm.message.len = kUnknown;
      walk_result r = walkchunks(c, &hm, (size_t) n, &bad_at);
      if (r == WALK_ERROR) n = -1;
      if (r == WALK_INCOMPLETE) break;
      if (r == WALK_TAKEN) {
        cx_iobuf_del(&c->recv, 0, (size_t) n);
        continue;
      }
    }
    if (n < 0) {
      // A position, never the bytes: the head may carry credentials. A
      // client that sent what cannot be framed gets 400 and no more.
      const char *fmt = chunked ? "HTTP parse: bad chunk at byte %lu of %lu"
                                : "HTTP parse: bad head at byte %lu of %lu";
      if (c->is_client) {
        cx_error(c, fmt, (unsigned long) bad_at, (unsigned long) c->recv.len);
      } else {
        cx_http_reply(c, 400, "Connection: close\r\n", "Bad Request\n");
        cx_error_after_send(c, fmt, (unsigned long) bad_at, (unsigned long) c->recv.len);
      }
      break;
    }
    if (n == 0) break;
    size_t head = (size_t) n;

    size_t behind = c->recv.len - head;
    if (!chunked && ev == CX_EV_READ) {
      size_t count = count_of(c), expected = hm.message.len - head;
      if (count != 0 && count != expected) {
        // The handler has taken pieces away: count bytes of this body
        // remain, and what follows them belongs to the next message.
        if (behind == 0) break;
        hm.chunk = cx_str_n(buf + head, behind < count ? behind : count);
        cx_call(c, CX_EV_HTTP_CHUNK, &hm);
        if (c->pfn != http_cb) break;
        if (count_of(c) != 0) break;
        finish_taken_body(c, &hm, head);
        continue;
      }
    }
    if (c->recv.len >= hm.message.len) {
      set_count(c, 0);  // a new message starts its own count
      cx_call(c, CX_EV_HTTP_MSG, &hm);
      cx_iobuf_del(&c->recv, 0, hm.message.len);
      continue;
    }
    // A head without body bytes yet waits: an empty piece means "done".
    if (!chunked && behind > 0) {
      hm.chunk = cx_str_n(buf + head, behind);
      if (count_of(c) == 0) set_count(c, hm.message.len - head);
      cx_call(c, CX_EV_HTTP_CHUNK, &hm);
      if (c->pfn == http_cb && count_of(c) == 0) {
        finish_taken_body(c, &hm, head);
        continue;
      }
    }
    break;
  }
  // A message delivered at close may have made its handler install another
  // protocol handler (a file transfer holds an open file); that one gets
  // the close too, or what it holds would never be released. Bytes that
  // came behind a message that switched protocols (a WebSocket frame right
  // behind the upgrade request) go to the new handler now, not at some
  // later read that may never come.
  if (c->pfn != nullptr && c->pfn != http_cb && (ev == CX_EV_CLOSE || c->recv.len > 0)) {
    c->pfn(c, ev, ev_data, c->pfn_data);
  }
}

extern "C" cx_connection *cx_http_listen(cx_mgr *mgr, const char *url, cx_event_handler_t fn,
                                         void *fn_data) {
  cx_connection *c = cx_listen(mgr, url, fn, fn_data);
  if (c != nullptr) c->pfn = http_cb;
  return c;
}

extern "C" cx_connection *cx_http_connect(cx_mgr *mgr, const char *url, cx_event_handler_t fn,
                                          void *fn_data) {
  cx_connection *c = cx_connect(mgr, url, fn, fn_data);
  if (c != nullptr) c->pfn = http_cb;
  return c;
}

extern "C" void cx_http_delete_chunk(cx_connection *c, cx_http_message *hm) {
  const char *base = reinterpret_cast<const char *>(c->recv.buf);
  if (base == nullptr || hm->chunk.ptr < base || hm->chunk.ptr > base + c->recv.len) return;
  size_t ofs = (size_t) (hm->chunk.ptr - base), len = hm->chunk.len;
  if (cx_is_chunked(hm)) {
    // The whole chunk goes: from its size line through the CR LF behind
    // its data. The LF before the size line stays.
    size_t body = hm->body.ptr >= base && hm->body.ptr <= hm->chunk.ptr
                      ? (size_t) (hm->body.ptr - base)
                      : ofs;
    size_t start = ofs;
    if (start > body && base[start - 1] == '\n') start--;
    if (start > body && base[start - 1] == '\r') start--;
    while (start > body && base[start - 1] != '\n') start--;
    len = ofs + len + 2 - start;
    ofs = start;
  }
  size_t removed = cx_iobuf_del(&c->recv, ofs, len);
  size_t count = count_of(c);
  if (count != 0 && c->pfn == http_cb) set_count(c, count > removed ? count - removed : 0);
}

extern "C" void cx_http_reply(cx_connection *c, int status_code, const char *headers,
                              const char *body_fmt, ...) {
  va_list ap;
  va_start(ap, body_fmt);
  cx_http::formatted<256> body(body_fmt, ap);
  va_end(ap);
  if (!body.ok) return;  // no memory for the body: no reply
  cx_http_sendf(c, "HTTP/1.1 %d %s\r\n%sContent-Length: %lu\r\n\r\n", status_code,
                cx_http_status_code_str(status_code), headers == nullptr ? "" : headers,
                (unsigned long) body.len);
  cx_send(c, body.buf, body.len);
}

extern "C" void cx_http_write_chunk(cx_connection *c, const char *buf, size_t len) {
  cx_http_sendf(c, "%lx\r\n", (unsigned long) len);
  cx_send(c, buf, len);
  cx_send(c, "\r\n", 2);
}

extern "C" void cx_http_printf_chunk(cx_connection *c, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  cx_http::formatted<256> text(fmt, ap);
  va_end(ap);
  if (text.ok) cx_http_write_chunk(c, text.buf, text.len);
}

extern "C" long cx_http_upload(cx_connection *c, cx_http_message *hm, const cx_fs *fs,
                               const char *path, size_t max_size) {
  if (fs == nullptr) fs = &cx_fs_posix;
  char buf[20] = "0";
  // An offset that does not decode is refused rather than read from a
  // cut text, which could say 0 and remove the file.
  long offset = cx_http_get_var(&hm->query, "offset", buf, sizeof(buf)) == -3
                    ? -1
                    : strtol(buf, nullptr, 0);
  if (hm->body.len == 0) {
    cx_http_reply(c, 200, "", "%ld", 0L);
    return 0;
  }
  CX_DEBUG(("%M -> %d bytes @ %ld", cx_print_visible, (int) strlen(path), path, (int) hm->body.len,
            offset));
  if (offset < 0) {
    cx_http_reply(c, 400, "", "offset required");
    return -1;
  }
  size_t current = 0;
  fs->st(path, &current, nullptr);
  if (offset > 0 && current != (size_t) offset) {
    cx_http_reply(c, 400, "", "%s: offset mismatch", path);
    return -2;
  }
  if ((size_t) offset > max_size || hm->body.len > max_size - (size_t) offset) {
    cx_http_reply(c, 400, "", "%s: over max size of %lu", path, (unsigned long) max_size);
    return -3;
  }
  // Only an upload that will be taken replaces the old file.
  if (offset == 0) fs->rm(path);
  cx_fd *fd = cx_fs_open(fs, path, CX_FS_WRITE);
  if (fd == nullptr) {
    int err = errno;
    cx_http_reply(c, 400, "", "open(%s): %d", path, err);
    return -4;
  }
  long res = offset + (long) fs->wr(fd->fd, hm->body.ptr, hm->body.len);
  cx_fs_close(fd);
  cx_http_reply(c, 200, "", "%ld", res);
  return res;
}

extern "C" void restore_http_cb(cx_connection *c) {
  cx_fs_close(static_cast<cx_fd *>(c->pfn_data));
  c->pfn_data = nullptr;
  c->pfn = http_cb;
}
