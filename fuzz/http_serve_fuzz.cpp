// Static file serving fed arbitrary requests: URIs mapped onto two roots
// (one mounted under a prefix), index files, listings, redirects, ranges,
// entity tags, precompressed variants, and bodies streamed as the send
// buffer drains. Nothing outside the roots may ever be sent: a file beside
// the roots holds a marker that no response may carry, and no listing may
// name it. Input: an option byte (bit 0: a page for missing files), a byte
// seeding how the rest is cut into reads, then the requests.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cx.h"
#include "fuzz_input.h"
#include "fuzz_net.h"

namespace {

constexpr char kMarker[] = "SECRET-BESIDE-THE-ROOTS";
constexpr char kRowOfOutsider[] = "<a href=\"outside.txt\">";

struct Tree {
  std::string base, roots;
};

void put_file(const std::string &path, const char *text) {
  FILE *fp = fopen(path.c_str(), "wb");
  VF_CHECK(fp != nullptr && fputs(text, fp) >= 0 && fclose(fp) == 0);
}

// base/root/{index.html,a.txt,sub/{b.css,c.txt.gz,d.json}}, and beside the
// roots base/outside.txt and base/rootx/outside.txt with the marker.
const Tree &tree() {
  static Tree t;
  if (!t.base.empty()) return t;
  char tmpl[] = "/tmp/velvo-fuzz-serve-XXXXXX";
  VF_CHECK(mkdtemp(tmpl) != nullptr);
  t.base = tmpl;
  std::string root = t.base + "/root";
  for (const std::string &d : {root, root + "/sub", t.base + "/rootx"}) VF_CHECK(mkdir(d.c_str(), 0700) == 0);
  put_file(root + "/index.html", "<p>index</p>\n");
  put_file(root + "/a.txt", "0123456789abcdefghijklmnopqrstuvwxyz\n");
  put_file(root + "/sub/b.css", "p { color: red }\n");
  put_file(root + "/sub/c.txt.gz", "not really gzip\n");
  put_file(root + "/sub/d.json", "{\"a\":1}\n");
  put_file(t.base + "/outside.txt", kMarker);
  put_file(t.base + "/rootx/outside.txt", kMarker);
  t.roots = root + ",/p=" + root + "/sub";
  atexit([] {
    std::string r = t.base + "/root";
    for (const char *f : {"/index.html", "/a.txt", "/sub/b.css", "/sub/c.txt.gz", "/sub/d.json"}) unlink((r + f).c_str());
    unlink((t.base + "/outside.txt").c_str());
    unlink((t.base + "/rootx/outside.txt").c_str());
    for (const std::string &d : {r + "/sub", r, t.base + "/rootx", t.base}) rmdir(d.c_str());
  });
  return t;
}

struct State {
  cx_http_serve_opts opts;
  std::string sent;
};

void handler(cx_connection *c, int ev, void *ev_data, void *fn_data) {
  State *st = static_cast<State *>(fn_data);
  if (ev == CX_EV_HTTP_MSG) {
    cx_http_serve_dir(c, static_cast<cx_http_message *>(ev_data), &st->opts);
  }
}

// The poll loop's part: queued bytes leave, CX_EV_WRITE lets a file
// transfer refill the buffer, until nothing more comes.
void drain_all(cx_connection *c, State *st) {
  for (int k = 0; k < 1000 && c->send.len > 0; k++) {
    st->sent.append(reinterpret_cast<const char *>(c->send.buf), c->send.len);
    vf::drain(c);
  }
  VF_CHECK(c->send.len == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const cx_event_handler_t http = vf::protocol_handler(cx_http_listen, "http://127.0.0.1:0");
  const Tree &t = tree();
  vf::Input in(data, size);
  State st;
  memset(&st.opts, 0, sizeof(st.opts));
  st.opts.root_dir = t.roots.c_str();
  st.opts.mime_types = "txt=text/x-fuzz,json=application/x-fuzz";
  st.opts.extra_headers = "X-Fuzz: 1\r\n";
  std::string page404 = t.base + "/root/a.txt";
  if (in.byte() & 1) st.opts.page404 = page404.c_str();
  uint8_t seed = in.byte();
  vf::Pieces pieces(in.rest(), seed);

  cx_connection *c = vf::fake_conn(vf::fuzz_mgr(), handler, &st, http);
  c->is_accepted = 1;
  std::string_view piece;
  while (pieces.next(&piece)) {
    if (!vf::feed(c, piece)) break;
    drain_all(c, &st);
  }
  vf::close_conn(c);
  VF_CHECK(st.sent.find(kMarker) == std::string::npos);
  VF_CHECK(st.sent.find(kRowOfOutsider) == std::string::npos);
  return 0;
}
