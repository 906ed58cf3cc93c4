// The HTTP protocol handler fed arbitrary reads on a server connection:
// pipelined messages, bodies in pieces, chunked coding removed in place,
// messages delivered at close. Input: an option byte choosing what the
// user's handler does, a byte seeding how the rest is cut into reads, then
// the bytes the peer sends.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "cx.h"
#include "fuzz_input.h"
#include "fuzz_net.h"

namespace {

enum : uint8_t {
  kTakeChunks = 1,    // cx_http_delete_chunk on every piece
  kReply = 2,         // answer every message
  kHelpers = 4,       // run the request helpers on every message
  kUpload = 8,        // store bodies of "/upload" requests
  kTakeEveryOther = 16,
};

struct State {
  uint8_t opt;
  int chunks;
  const char *upload_path;
};

const char *upload_path() {
  static std::string path;
  if (path.empty()) {
    char dir[] = "/tmp/velvo-fuzz-XXXXXX";
    VF_CHECK(mkdtemp(dir) != nullptr);
    path = std::string(dir) + "/upload.bin";
    static std::string d(dir);
    atexit([] {
      unlink(path.c_str());
      rmdir(d.c_str());
    });
  }
  return path.c_str();
}

void run_helpers(cx_http_message *hm) {
  char user[16], pass[24], var[8];
  cx_http_creds(hm, user, sizeof(user), pass, sizeof(pass));
  (void) cx_http_get_var(&hm->query, "offset", var, sizeof(var));
  (void) cx_http_get_var(&hm->body, "a", var, sizeof(var));
  (void) cx_http_match_uri(hm, "/api/#");
  size_t ofs = 0;
  cx_http_part part;
  for (int k = 0; k < 100 && (ofs = cx_http_next_multipart(hm->body, ofs, &part)) > 0; k++) {
    VF_CHECK(part.body.len == 0 || vf::inside(part.body.ptr, part.body.len, hm->body.ptr, hm->body.len));
  }
}

void handler(cx_connection *c, int ev, void *ev_data, void *fn_data) {
  State *st = static_cast<State *>(fn_data);
  if (ev == CX_EV_HTTP_CHUNK) {
    cx_http_message *hm = static_cast<cx_http_message *>(ev_data);
    VF_CHECK(vf::in_recv(c, hm->chunk) && vf::in_recv(c, hm->head));
    bool take = (st->opt & kTakeChunks) || ((st->opt & kTakeEveryOther) && st->chunks % 2 == 1);
    st->chunks++;
    if (take) cx_http_delete_chunk(c, hm);
  } else if (ev == CX_EV_HTTP_MSG) {
    cx_http_message *hm = static_cast<cx_http_message *>(ev_data);
    // A whole message lies in the buffer, from its start.
    VF_CHECK(reinterpret_cast<const unsigned char *>(hm->message.ptr) == c->recv.buf);
    VF_CHECK(vf::in_recv(c, hm->message) && vf::in_recv(c, hm->head) && vf::in_recv(c, hm->body));
    VF_CHECK(hm->body.ptr == hm->head.ptr + hm->head.len);
    // A body with a length comes whole, also at close, never cut short.
    cx_str *cl = cx_http_get_header(hm, "Content-Length");
    if (cl != nullptr && cx_http_get_header(hm, "Transfer-Encoding") == nullptr &&
        cx_vcmp(cl, "-1") != 0) {
      VF_CHECK(hm->body.len == (size_t) cx_to64(*cl));
    }
    if (st->opt & kHelpers) run_helpers(hm);
    if ((st->opt & kUpload) && cx_http_match_uri(hm, "/upload")) {
      (void) cx_http_upload(c, hm, nullptr, st->upload_path, 4096);
    } else if (st->opt & kReply) {
      cx_http_reply(c, 200, "Content-Type: text/plain\r\n", "%.*s", (int) hm->uri.len, hm->uri.ptr);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const cx_event_handler_t http = vf::protocol_handler(cx_http_listen, "http://127.0.0.1:0");
  vf::Input in(data, size);
  State st{in.byte(), 0, nullptr};
  if (st.opt & kUpload) st.upload_path = upload_path();
  uint8_t seed = in.byte();
  vf::Pieces pieces(in.rest(), seed);

  cx_connection *c = vf::fake_conn(vf::fuzz_mgr(), handler, &st, http);
  c->is_accepted = 1;
  vf::feed_all(c, &pieces);
  vf::close_conn(c);  // raises CX_EV_CLOSE: a message without its end is delivered
  return 0;
}
