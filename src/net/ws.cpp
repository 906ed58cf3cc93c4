// WebSocket connections: the opening handshake in both roles, frames cut
// and unmasked in place in the receive buffer, fragmented messages
// assembled in place, and frame headers built in front of payloads.
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "common/utf8.h"
#include "core_internal.h"
#include "cx.h"
#include "http_internal.h"

using cx_core::be32;

namespace {

// Lengths above this become kMaxFrame + 1 in ws_process, which answers 0 for them just as it does
// for a frame still on its way.
constexpr size_t kMaxFrame = 1024 * 1024 * 1024;  // larger frames never complete
constexpr size_t kMaxHeader = 14;                 // 10 + 4 mask bytes
const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// One frame cut from the receive buffer.
struct ws_msg {
  // FIN is 0x80, the reserved bits are 0x70 and the opcode is 0x0f.
  uint8_t flags;      // first byte of the frame
  size_t header_len;  // header bytes, mask key included
  size_t data_len;    // payload bytes
  bool masked;
};

// Number of bytes at the front of the receive buffer that belong to an unfinished fragmented
// message: the first byte of its first frame, then the payloads so far. The count is stored in the
// pointer value of pfn_data itself, so there is nothing to free. 0 means that no message is open.
size_t assembled(const cx_connection *c) { return (size_t) (uintptr_t) c->pfn_data; }
void set_assembled(cx_connection *c, size_t n) { c->pfn_data = (void *) (uintptr_t) n; }

// XORs the len bytes at p with the 4-byte key just before them, eight
// bytes at a time (the key repeated twice) and the rest byte by byte.
void unmask(uint8_t *p, size_t len) {
  uint8_t key[8];
  memcpy(key, p - 4, 4);
  memcpy(key + 4, key, 4);
  uint64_t k;
  memcpy(&k, key, sizeof(k));
  size_t i = 0;
  for (; i + sizeof(k) <= len; i += sizeof(k)) {
    uint64_t v;
    memcpy(&v, p + i, sizeof(v));
    v ^= k;
    memcpy(p + i, &v, sizeof(v));
  }
  // i is a multiple of 8 here, so i & 3 starts again at key byte 0. For len 11, one eight-byte
  // step is followed by bytes 8, 9 and 10 with key bytes 0, 1 and 2.
  for (; i < len; i++) p[i] ^= key[i & 3];
}

// Whole frame length when a complete frame starts at buf (its payload then
// unmasked in place), else 0.
size_t ws_process(uint8_t *buf, size_t len, ws_msg *wm) {
  *wm = {};
  if (len < 2) return 0;
  size_t mask_len = (buf[1] & 0x80) ? 4 : 0, code = buf[1] & 0x7f;
  wm->flags = buf[0];
  wm->masked = mask_len > 0;
  // Codes up to 125 are the length itself; 126 and 127 announce a 2-byte or 8-byte big-endian
  // length. If those bytes or the mask key have not arrived, no branch is taken and header_len
  // stays 0.
  if (code <= 125) {
    wm->header_len = 2 + mask_len;
    wm->data_len = code;
  } else if (code == 126 && len >= 4 + mask_len) {
    wm->header_len = 4 + mask_len;
    wm->data_len = (size_t) buf[2] << 8 | buf[3];
  } else if (code == 127 && len >= 10 + mask_len) {
    uint64_t n = (uint64_t) be32(buf + 2) << 32 | be32(buf + 6);
    wm->header_len = 10 + mask_len;
    // The comparison is done in 64 bits, before narrowing, so a huge length cannot wrap to a small
    // one where size_t has 32 bits.
    wm->data_len = n > kMaxFrame ? kMaxFrame + 1 : (size_t) n;
  }
  if (wm->header_len == 0 || wm->data_len > kMaxFrame) return 0;
  if (wm->header_len + wm->data_len > len) return 0;
  // Unmasking waits until the whole frame is there. A partial frame is parsed again on the next
  // read, and a second XOR would bring the masked bytes back.
  if (mask_len > 0) unmask(buf + wm->header_len, wm->data_len);
  return wm->header_len + wm->data_len;
}

// Writes a frame header to buf, which needs room for kMaxHeader bytes, and returns its size. FIN
// is set on every frame, so outgoing messages are not fragmented.
size_t mkhdr(size_t len, int op, bool is_client, uint8_t *buf) {
  size_t n;
  buf[0] = (uint8_t) ((op & 0x0f) | 0x80);
  if (len < 126) {
    buf[1] = (uint8_t) len;
    n = 2;
  } else if (len < 65536) {
    buf[1] = 126;
    buf[2] = (uint8_t) (len >> 8);
    buf[3] = (uint8_t) len;
    n = 4;
  } else {
    buf[1] = 127;
    // Widened first, because shifting a 32-bit size_t by 56 would be undefined. 65536 comes out as
    // the bytes 0 0 0 0 0 1 0 0.
    uint64_t v = len;
    for (int i = 0; i < 8; i++) buf[2 + i] = (uint8_t) (v >> (56 - 8 * i));
    n = 10;
  }
  // The key goes last, directly in front of the payload, because that is where unmask looks for
  // it.
  if (is_client) {
    buf[1] |= 0x80;
    cx_random(buf + n, 4);
    n += 4;
  }
  return n;
}

// Masks the last len bytes of the send buffer with the 4 bytes before them.
void cx_ws_mask(cx_connection *c, size_t len) {
  // Only clients mask. The length check keeps the key, at four bytes before the payload, inside
  // the buffer.
  if (!c->is_client || c->send.buf == nullptr || c->send.len < len + 4) return;
  unmask(c->send.buf + c->send.len - len, len);
}

void ws_handshake(cx_connection *c, const cx_str *wskey, cx_http_message *hm, const char *fmt,
                  va_list ap) {
  unsigned char sha[20];
  // 20 hash bytes make 28 base64 characters, plus the terminator.
  char accept[30];
  cx_sha1_ctx ctx;
  cx_sha1_init(&ctx);
  cx_sha1_update(&ctx, reinterpret_cast<const unsigned char *>(wskey->ptr), wskey->len);
  cx_sha1_update(&ctx, reinterpret_cast<const unsigned char *>(kGuid), sizeof(kGuid) - 1);
  cx_sha1_final(sha, &ctx);
  cx_base64_encode(sha, (int) sizeof(sha), accept);
  // The caller's text lands between two header lines, so if it isn't empty it must consist of
  // whole lines, each ending in CRLF.
  cx_http::formatted<128> extra(fmt, ap);
  cx_printf(c,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
            "Upgrade\r\nSec-WebSocket-Accept: %s\r\n%s",
            accept, extra.buf);
  const cx_str *proto = cx_http_get_header(hm, "Sec-WebSocket-Protocol");
  if (proto != nullptr) cx_printf(c, "Sec-WebSocket-Protocol: %.*s\r\n", (int) proto->len, proto->ptr);
  // The empty line that ends the headers comes last because the protocol line before it is
  // optional.
  cx_send(c, "\r\n", 2);
}

// The client's wait for the 101 response. False when the connection must
// not go on to frames.
bool handshake_response(cx_connection *c) {
  int n = cx_http_get_request_len(c->recv.buf, c->recv.len);
  if (n < 0) {
    c->is_closing = 1;
    return false;
  }
  if (n == 0) return false;
  const char *buf = reinterpret_cast<const char *>(c->recv.buf);
  if (n < 15 || memcmp(buf + 9, "101", 3) != 0) {
    CX_ERROR(("%lu WS handshake error: %M", c->id, cx_print_visible,
              (int) (c->recv.len < 15 ? c->recv.len : 15), buf));
    c->is_closing = 1;
  } else {
    cx_http_message hm;
    cx_http_parse(buf, (size_t) n, &hm);
    c->is_websocket = 1;
    cx_call(c, CX_EV_WS_OPEN, &hm);
  }
  cx_iobuf_del(&c->recv, 0, (size_t) n);
  return c->is_websocket;
}

// What makes a whole frame break the protocol (RFC 6455, 5.1 to 5.5), or
// null; *status is the close code to answer with. ofs > 0 means a
// fragmented message is being assembled.
const char *frame_fault(const cx_connection *c, const ws_msg &wm, const char *payload, size_t ofs,
                        uint16_t *status) {
  int op = wm.flags & 0x0f;
  *status = 1002;
  if (wm.flags & 0x70) return "reserved bits set";
  if (!c->is_client && !wm.masked) return "unmasked frame from a client";
  if (op >= 8 && (wm.data_len > 125 || !(wm.flags & 0x80))) return "long or fragmented control frame";
  if ((op == CX_WS_OP_TEXT || op == CX_WS_OP_BINARY) && ofs > 0) return "new message inside a message";
  if (op == CX_WS_OP_CONTINUE && ofs == 0) return "continuation without a message";
  if (op == CX_WS_OP_CLOSE && wm.data_len > 2 &&
      !velvo::detail::is_utf8(payload + 2, wm.data_len - 2)) {
    *status = 1007;
    return "close reason is not UTF-8";
  }
  return nullptr;
}

void dispatch_frames(cx_connection *c) {
  size_t ofs = assembled(c);
  ws_msg wm;
  while (c->recv.buf != nullptr && ofs < c->recv.len && !c->is_closing) {
    bool whole = ws_process(c->recv.buf + ofs, c->recv.len - ofs, &wm) > 0;
    char *s = reinterpret_cast<char *>(c->recv.buf + ofs + wm.header_len);
    uint16_t status = 1009;
    const char *fault = nullptr;
    // A frame that cannot fit the receive buffer is refused on sight, not
    // waited for up to the buffer's limit.
    if (!whole && wm.header_len > 0 && ofs + wm.header_len + wm.data_len > CX_MAX_RECV_BUF_SIZE) {
      fault = "frame too big";
    } else if (!whole) {
      return;
    } else {
      fault = frame_fault(c, wm, s, ofs, &status);
    }
    if (fault != nullptr) {
      // Close with the status; nothing more is read.
      const uint8_t code[2] = {(uint8_t) (status >> 8), (uint8_t) status};
      cx_ws_send(c, code, sizeof(code), CX_WS_OP_CLOSE);
      set_assembled(c, 0);
      cx_error_after_send(c, "WS protocol error: %s", fault);
      return;
    }
    cx_ws_message m = {cx_str_n(s, wm.data_len), wm.flags};
    size_t len = wm.header_len + wm.data_len;
    bool final = (wm.flags & 0x80) != 0;
    int op = wm.flags & 0x0f;
    switch (op) {
      case CX_WS_OP_TEXT:
      case CX_WS_OP_BINARY:
        if (final) cx_call(c, CX_EV_WS_MSG, &m);
        break;
      case CX_WS_OP_CLOSE:
        CX_DEBUG(("%lu Got WS CLOSE", c->id));
        cx_call(c, CX_EV_WS_CTL, &m);
        cx_ws_send(c, nullptr, 0, CX_WS_OP_CLOSE);
        c->is_draining = 1;
        break;
      case CX_WS_OP_PING:
        CX_DEBUG(("%s", "WS PONG"));
        cx_ws_send(c, s, wm.data_len, CX_WS_OP_PONG);
        cx_call(c, CX_EV_WS_CTL, &m);
        break;
      case CX_WS_OP_CONTINUE:
      case CX_WS_OP_PONG:
        cx_call(c, CX_EV_WS_CTL, &m);
        break;
      default:
        cx_error(c, "unknown WS op %d", op);
        break;
    }
    if (!final || op == CX_WS_OP_CONTINUE) {
      if (op != CX_WS_OP_CONTINUE) {  // first fragment: keep its first byte
        ofs++;
        len--;
        wm.header_len--;
      }
      cx_iobuf_del(&c->recv, ofs, wm.header_len);
      ofs += wm.data_len;
      set_assembled(c, ofs);
    }
    if (final && op != CX_WS_OP_CONTINUE) {
      cx_iobuf_del(&c->recv, ofs, len);
    } else if (final) {
      m.flags = c->recv.buf[0];
      m.data = cx_str_n(reinterpret_cast<char *>(c->recv.buf + 1), ofs - 1);
      cx_call(c, CX_EV_WS_MSG, &m);
      cx_iobuf_del(&c->recv, 0, ofs);
      ofs = 0;
      set_assembled(c, 0);
    }
  }
}

}  // namespace

extern "C" cx_connection *cx_ws_connect(cx_mgr *mgr, const char *url, cx_event_handler_t fn,
                                        void *fn_data, const char *fmt, ...) {
  cx_connection *c = cx_connect(mgr, url, fn, fn_data);
  if (c == nullptr) return nullptr;
  cx_str host = cx_url_host(url);
  va_list ap;
  va_start(ap, fmt);
  cx_http::formatted<128> extra(fmt, ap);
  va_end(ap);
  unsigned char nonce[16];
  char key[30];
  cx_random(nonce, sizeof(nonce));
  cx_base64_encode(nonce, (int) sizeof(nonce), key);
  char mem[256], *req = mem;
  size_t n = cx_asprintf(&req, sizeof(mem),
                         "GET %s HTTP/1.1\r\nUpgrade: websocket\r\nHost: %.*s\r\nConnection: "
                         "Upgrade\r\n%.*sSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
                         "%s\r\n\r\n",
                         cx_url_uri(url), (int) host.len, host.ptr, (int) extra.len, extra.buf,
                         key);
  if (req != nullptr) {
    cx_send(c, req, n);
    // The request is on the heap only if it did not fit into mem.
    if (req != mem) free(req);
  } else {
    cx_error(c, "oom");  // without its handshake the connection is useless
  }
  c->pfn = cx_ws_cb;
  set_assembled(c, 0);
  return c;
}

extern "C" void cx_ws_upgrade(cx_connection *c, cx_http_message *hm, const char *fmt, ...) {
  cx_str *wskey = cx_http_get_header(hm, "Sec-WebSocket-Key");
  c->pfn = cx_ws_cb;
  // pfn_data now serves as the assembly count; a value left there by another protocol would be
  // taken for bytes already gathered.
  set_assembled(c, 0);
  if (wskey == nullptr) {
    cx_http_reply(c, 426, "", "WS upgrade expected\n");
    c->is_draining = 1;
    return;
  }
  va_list ap;
  va_start(ap, fmt);
  ws_handshake(c, wskey, hm, fmt, ap);
  va_end(ap);
  // Set after the 101 reply is queued and before the event, so frames sent by the handler follow
  // the handshake.
  c->is_websocket = 1;
  cx_call(c, CX_EV_WS_OPEN, hm);
}

extern "C" void cx_ws_cb(cx_connection *c, int ev, void *, void *) {
  if (ev != CX_EV_READ) return;
  // Once the 101 is accepted, the same read goes on to any frames behind it.
  if (c->is_client && !c->is_websocket && !handshake_response(c)) return;
  dispatch_frames(c);
}

extern "C" size_t cx_ws_send(cx_connection *c, const void *buf, size_t len, int op) {
  uint8_t header[kMaxHeader];
  size_t header_len = mkhdr(len, op, c->is_client, header);
  size_t before = c->send.len;
  CX_VERBOSE(("WS out: %d bytes, op %d", (int) len, op));  // payloads may hold secrets
  // A frame goes in whole or not at all: half a frame would garble the
  // stream behind it.
  if (cx_send(c, header, header_len) && (len == 0 || cx_send(c, buf, len))) {
    cx_ws_mask(c, len);
  } else {
    // Takes back a header that was queued before its payload failed.
    c->send.len = before;
  }
  return header_len + len;
}

extern "C" size_t cx_ws_vprintf(cx_connection *c, int op, const char *fmt, va_list ap) {
  cx_http::formatted<256> payload(fmt, ap);
  return cx_ws_send(c, payload.buf, payload.len, op);
}

extern "C" size_t cx_ws_printf(cx_connection *c, int op, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t n = cx_ws_vprintf(c, op, fmt, ap);
  va_end(ap);
  return n;
}

// Turns the last len bytes already in the send buffer into the payload of one frame. A len beyond
// the buffered bytes is cut to what is there.
extern "C" size_t cx_ws_wrap(cx_connection *c, size_t len, int op) {
  if (len > c->send.len) len = c->send.len;
  uint8_t header[kMaxHeader];
  size_t header_len = mkhdr(len, op, c->is_client, header);
  if (cx_iobuf_add(&c->send, c->send.len, nullptr, header_len, CX_IO_SIZE) == 0) {
    return c->send.len;
  }
  uint8_t *p = c->send.buf + c->send.len - len;
  // After the buffer has grown by header_len, p is the payload's new place and p - header_len its
  // old one. The two ranges can overlap, hence memmove.
  memmove(p, p - header_len, len);
  memcpy(p - header_len, header, header_len);
  // Masking has to follow both copies, as it reads the key from the header just put in place.
  cx_ws_mask(c, len);
  return c->send.len;
}
