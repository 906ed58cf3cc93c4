// The WebSocket protocol handler fed arbitrary reads after the opening
// handshake. Server role: an upgrade request goes through the HTTP handler
// first and the user's handler upgrades; the input then is what the client
// sends. Client role: the input is the server's 101 response and frames.
// Input: an option byte, a byte seeding how the rest is cut into reads,
// then the peer's bytes.
#include <string.h>

#include <string>

#include "cx.h"
#include "fuzz_input.h"
#include "fuzz_net.h"

namespace {

enum : uint8_t {
  kClient = 1,  // play the client; otherwise the server
  kEcho = 2,    // send every message back
  kPrintf = 4,  // and a formatted frame as well
};

struct State {
  uint8_t opt;
  bool open;
  bool failed;  // an error was raised: nothing more may be handled
};

void handler(cx_connection *c, int ev, void *ev_data, void *fn_data) {
  State *st = static_cast<State *>(fn_data);
  if (ev == CX_EV_HTTP_MSG) {
    cx_ws_upgrade(c, static_cast<cx_http_message *>(ev_data), "X-Fuzz: %d\r\n", 1);
  } else if (ev == CX_EV_WS_OPEN) {
    st->open = true;
  } else if (ev == CX_EV_ERROR) {
    st->failed = true;
  } else if (ev == CX_EV_WS_MSG || ev == CX_EV_WS_CTL) {
    cx_ws_message *m = static_cast<cx_ws_message *>(ev_data);
    VF_CHECK(st->open && !st->failed && vf::in_recv(c, m->data));
    // Only what the protocol allows comes through: no reserved bits, a
    // message of text or binary, control frames of at most 125 bytes.
    int op = m->flags & 0x0f;
    VF_CHECK((m->flags & 0x70) == 0);
    if (ev == CX_EV_WS_MSG) VF_CHECK(op == CX_WS_OP_TEXT || op == CX_WS_OP_BINARY);
    if (op >= CX_WS_OP_CLOSE) VF_CHECK(m->data.len <= 125 && (m->flags & 0x80));
    if (ev == CX_EV_WS_MSG && (st->opt & kEcho)) {
      cx_ws_send(c, m->data.ptr, m->data.len, m->flags & 0x0f);
      if (st->opt & kPrintf) cx_ws_printf(c, CX_WS_OP_TEXT, "%.*s!", (int) m->data.len, m->data.ptr);
    }
  }
}

const char kUpgrade[] =
    "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const cx_event_handler_t http = vf::protocol_handler(cx_http_listen, "http://127.0.0.1:0");
  vf::Input in(data, size);
  State st{in.byte(), false, false};
  uint8_t seed = in.byte();
  vf::Pieces pieces(in.rest(), seed);

  cx_connection *c;
  if (st.opt & kClient) {
    // The state cx_ws_connect leaves: waiting for the 101 response.
    c = vf::fake_conn(vf::fuzz_mgr(), handler, &st, cx_ws_cb);
    c->is_client = 1;
  } else {
    c = vf::fake_conn(vf::fuzz_mgr(), handler, &st, http);
    c->is_accepted = 1;
    VF_CHECK(vf::feed(c, std::string_view(kUpgrade, sizeof(kUpgrade) - 1)));
    VF_CHECK(st.open && c->is_websocket && c->pfn == cx_ws_cb);
  }
  vf::drain(c);
  vf::feed_all(c, &pieces);
  vf::close_conn(c);
  return 0;
}
