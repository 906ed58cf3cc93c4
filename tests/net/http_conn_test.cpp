// The HTTP protocol handler fed byte by byte: pipelined messages, bodies
// split at every position in both piece-handling modes, the chunked coding
// and its refusals, delivery at close, and the reply, chunk and upload
// writers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cx.h"
#include "http_server_fixture.h"
#include "testutil.h"

namespace {

struct Event {
  int ev;
  std::string a;  // MSG: method and URI; CHUNK: the piece; ERROR: the text
  std::string body;
};

std::string S(cx_str s) { return s.ptr == nullptr ? std::string() : std::string(s.ptr, s.len); }

// A connection record without a socket: bytes are put into its receive
// buffer and announced with CX_EV_READ, as the poll loop does.
class HttpConn : public ::testing::Test {
 protected:
  enum Mode { IGNORE_PIECES, TAKE_PIECES };

  HttpConn() {
    cx_mgr_init(&mgr);
    lsn = cx_http_listen(&mgr, "http://127.0.0.1:0", nullptr, nullptr);
    fresh();
  }
  ~HttpConn() override { cx_mgr_free(&mgr); }

  // A new connection in place of the current one, which is closed.
  void fresh() {
    if (c != nullptr) close();
    events.clear();
    c = cx_alloc_conn(&mgr);
    c->next = mgr.conns;
    mgr.conns = c;
    c->fn = on_event;
    c->fn_data = this;
    c->pfn = lsn->pfn;  // the HTTP handler
  }
  void feed(const std::string &bytes) {
    ASSERT_EQ(cx_iobuf_add(&c->recv, c->recv.len, bytes.data(), bytes.size(), CX_IO_SIZE),
              bytes.size());
    cx_str data = {(const char *)c->recv.buf + c->recv.len - bytes.size(), bytes.size()};
    cx_call(c, CX_EV_READ, &data);
  }
  // Destroys the connection through the poll loop (CX_EV_CLOSE included).
  void close() {
    c->is_closing = 1;
    cx_mgr_poll(&mgr, 0);
    c = nullptr;
  }
  std::string sent() const { return std::string((const char *)c->send.buf, c->send.len); }
  void clear_sent() { c->send.len = 0; }

  static void on_event(cx_connection *c, int ev, void *ev_data, void *fn_data) {
    HttpConn *t = static_cast<HttpConn *>(fn_data);
    cx_http_message *hm = static_cast<cx_http_message *>(ev_data);
    if (ev == CX_EV_HTTP_MSG) {
      t->events.push_back({ev, S(hm->method) + " " + S(hm->uri), S(hm->body)});
    } else if (ev == CX_EV_HTTP_CHUNK) {
      t->events.push_back({ev, S(hm->chunk), ""});
      if (t->take && t->take(S(hm->chunk))) cx_http_delete_chunk(c, hm);
    } else if (ev == CX_EV_ERROR) {
      t->events.push_back({ev, static_cast<const char *>(ev_data), ""});
    }
  }
  void set_mode(Mode m) {
    take = m == TAKE_PIECES
               ? std::function<bool(const std::string &)>([](const std::string &) { return true; })
               : nullptr;
  }

  // Feeds all in two reads, split at every byte position, in both modes,
  // each on a fresh connection; check runs after each.
  void each_split(const std::string &all, const std::function<void(Mode, size_t)> &check) {
    for (Mode mode : {IGNORE_PIECES, TAKE_PIECES}) {
      for (size_t split = 1; split < all.size(); split++) {
        SCOPED_TRACE("mode " + std::to_string(mode) + " split " + std::to_string(split));
        fresh();
        set_mode(mode);
        feed(all.substr(0, split));
        feed(all.substr(split));
        check(mode, split);
      }
    }
  }

  std::vector<std::string> pieces() const {
    std::vector<std::string> v;
    for (const Event &e : events) {
      if (e.ev == CX_EV_HTTP_CHUNK) v.push_back(e.a);
    }
    return v;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> v;
    for (const Event &e : events) {
      if (e.ev == CX_EV_HTTP_MSG) v.push_back(e.a + " [" + e.body + "]");
    }
    return v;
  }

  cx_mgr mgr;
  cx_connection *lsn = nullptr, *c = nullptr;
  std::vector<Event> events;
  std::function<bool(const std::string &)> take;  // delete the piece when true
};

TEST_F(HttpConn, PipelinedRequestsInOneRead) {
  feed("GET /a HTTP/1.1\r\n\r\nGET /b?x=1 HTTP/1.1\r\nHost: h\r\n\r\nGET /c HTTP/1.1\r\n");
  EXPECT_EQ(messages(), (std::vector<std::string>{"GET /a []", "GET /b []"}));
  EXPECT_EQ(c->recv.len, 17u);  // the third head is incomplete and waits
  feed("\r\n");
  EXPECT_EQ(messages(), (std::vector<std::string>{"GET /a []", "GET /b []", "GET /c []"}));
  EXPECT_EQ(c->recv.len, 0u);
}

// A Content-Length body followed by a pipelined request, split into two
// reads at every byte position.
TEST_F(HttpConn, BodySplitAtEveryPosition) {
  const std::string head = "POST /u HTTP/1.1\r\nContent-Length: 10\r\n\r\n", body = "0123456789";
  const std::string all = head + body + "GET /next HTTP/1.1\r\n\r\n";
  each_split(all, [&](Mode mode, size_t split) {
    std::vector<std::string> msgs = messages(), got = pieces();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), "GET /next []");
    EXPECT_EQ(c->recv.len, 0u);
    // Pieces come only when the first read ends inside the body.
    bool streamed = split > head.size() && split < head.size() + body.size();
    if (!streamed || mode == IGNORE_PIECES) {
      // One message with the whole body; any pieces are the body so far.
      EXPECT_EQ(msgs, (std::vector<std::string>{"POST /u [" + body + "]", "GET /next []"}));
      for (const std::string &p : got) EXPECT_EQ(body.compare(0, p.size(), p), 0) << p;
      EXPECT_EQ(got.size(), streamed ? 1u : 0u);
    } else {
      // Every byte once, then an empty piece, and no message.
      EXPECT_EQ(msgs, (std::vector<std::string>{"GET /next []"}));
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back(), "");
      std::string joined;
      for (size_t i = 0; i + 1 < got.size(); i++) {
        EXPECT_FALSE(got[i].empty());
        joined += got[i];
      }
      EXPECT_EQ(joined, body);
    }
  });
}

TEST_F(HttpConn, PiecesOfFourAndSix) {
  const std::string head = "POST /u HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
  feed(head + "0123");
  feed("456789");
  EXPECT_EQ(pieces(), (std::vector<std::string>{"0123"}));
  EXPECT_EQ(messages(), (std::vector<std::string>{"POST /u [0123456789]"}));

  fresh();
  set_mode(TAKE_PIECES);
  feed(head + "0123");
  feed("456789");
  EXPECT_EQ(pieces(), (std::vector<std::string>{"0123", "456789", ""}));
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(c->recv.len, 0u);
}

// The count of bytes still expected belongs to one message: a handler that
// ignored the pieces of one body can take away those of the next.
TEST_F(HttpConn, ModesChangeBetweenMessages) {
  feed("POST /1 HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123");
  feed("456789");
  set_mode(TAKE_PIECES);
  feed("POST /2 HTTP/1.1\r\nContent-Length: 20\r\n\r\nabcd");
  feed("efghijklmnopqrst");
  EXPECT_EQ(messages(), (std::vector<std::string>{"POST /1 [0123456789]"}));
  std::vector<std::string> got = pieces();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(got.end() - 3, got.end()),
            (std::vector<std::string>{"abcd", "efghijklmnopqrst", ""}));
  EXPECT_EQ(c->recv.len, 0u);
}

const std::string kChunkedHead = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kChunks = "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n";

TEST_F(HttpConn, ChunkedInOneRead) {
  feed(kChunkedHead + kChunks + "GET /next HTTP/1.1\r\n\r\n");
  EXPECT_EQ(pieces(), (std::vector<std::string>{"hello", "world", ""}));
  EXPECT_EQ(messages(), (std::vector<std::string>{"POST /c [helloworld]", "GET /next []"}));
  EXPECT_EQ(c->recv.len, 0u);
}

TEST_F(HttpConn, ChunkedTakenAwayOverThreeReads) {
  set_mode(TAKE_PIECES);
  feed(kChunkedHead + "5\r\nhello\r\n");
  feed("5\r\nworld\r\n");
  feed("0\r\n\r\n");
  EXPECT_EQ(pieces(), (std::vector<std::string>{"hello", "world", ""}));
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(c->recv.len, 0u);
}

TEST_F(HttpConn, ChunkedSplitAtEveryPosition) {
  const std::string all = kChunkedHead + kChunks + "GET /next HTTP/1.1\r\n\r\n";
  each_split(all, [&](Mode mode, size_t) {
    std::vector<std::string> got = pieces();
    EXPECT_EQ(c->recv.len, 0u);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(got.end() - 3, got.end()),
              (std::vector<std::string>{"hello", "world", ""}));
    if (mode == TAKE_PIECES) {
      EXPECT_EQ(got.size(), 3u);  // each piece once
      EXPECT_EQ(messages(), (std::vector<std::string>{"GET /next []"}));
    } else {
      EXPECT_EQ(messages(), (std::vector<std::string>{"POST /c [helloworld]", "GET /next []"}));
    }
  });
}

TEST_F(HttpConn, ChunkSizesAsWritten) {
  struct {
    const char *what;
    std::string chunks, body;
  } cases[] = {
      {"leading zeros", "0000000000005\r\nhello\r\n0000000000000\r\n\r\n", "hello"},
      {"upper-case hex", "A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"lower-case hex", "b\r\n0123456789a\r\n00\r\n\r\n", "0123456789a"},
      {"data holding CR LF", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n"},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.what);
    fresh();
    feed(kChunkedHead + tc.chunks);
    EXPECT_EQ(messages(), (std::vector<std::string>{"POST /c [" + tc.body + "]"}));
  }
}

// A Transfer-Encoding of chunked frames the body whatever the method or a
// Content-Length says.
TEST_F(HttpConn, ChunkedFramingWins) {
  feed("GET /g HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
  EXPECT_TRUE(messages().empty());
  feed("0\r\n\r\nPUT /p HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: Chunked\r\n\r\n");
  feed("4\r\nwxyz\r\n0\r\n\r\n");
  EXPECT_EQ(messages(), (std::vector<std::string>{"GET /g [abc]", "PUT /p [wxyz]"}));
  EXPECT_EQ(c->recv.len, 0u);
}

TEST_F(HttpConn, DeletingOneChunkKeepsTheOthers) {
  take = [](const std::string &p) { return p == "world"; };
  feed(kChunkedHead + "5\r\nhello\r\n5\r\nworld\r\n3\r\nend\r\n0\r\n\r\n");
  EXPECT_EQ(messages(), (std::vector<std::string>{"POST /c [helloend]"}));
  EXPECT_EQ(c->recv.len, 0u);
}

// The error names a position, never the bytes (a head may carry a
// password); a server answers 400, reads no more and closes once the
// answer has left; a client closes at once.
TEST_F(HttpConn, MalformedInputClosesWithAnError) {
  // Where the error is; the text goes on with the buffer's length.
  const std::string cut = "HTTP parse: bad chunk at byte 48 of ";  // the first size line
  struct {
    const char *what;
    std::string bytes, error;
  } cases[] = {
      {"control byte after a password",
       "GET / HTTP/1.1\r\nAuthorization: Bearer s3cret\r\nA: \x01\r\n\r\n",
       "HTTP parse: bad head at byte 49 of "},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -20\r\n\r\nabc",
       "HTTP parse: bad head at byte 17 of "},
      {"chunk extension", kChunkedHead + "5;x=1\r\nhello\r\n0\r\n\r\n", cut},
      {"size not hex", kChunkedHead + "zz\r\nhello\r\n", cut},
      {"empty size line", kChunkedHead + "\r\nhello\r\n", cut},
      {"size overflows", kChunkedHead + "10000000000000005\r\nhello\r\n", cut},
      {"no CR LF behind the data", kChunkedHead + "5\r\nhelloXY0\r\n\r\n", cut},
      {"trailer field", kChunkedHead + "0\r\nX-T: 1\r\n\r\n", cut},
      {"bare LF after the size", kChunkedHead + "5\nhello\r\n", cut},
  };
  for (bool client : {false, true}) {
    for (const auto &tc : cases) {
      SCOPED_TRACE(std::string(tc.what) + (client ? ", client" : ", server"));
      fresh();
      c->is_client = client;
      feed(tc.bytes + "GET /next HTTP/1.1\r\n\r\n");
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().ev, CX_EV_ERROR);
      EXPECT_EQ(events.back().a, tc.error + std::to_string(tc.bytes.size() + 22));
      EXPECT_TRUE(messages().empty());
      if (client) {
        EXPECT_TRUE(c->is_closing);
        EXPECT_EQ(sent(), "");
      } else {
        EXPECT_FALSE(c->is_closing);
        EXPECT_TRUE(c->is_draining && c->is_full);
        EXPECT_EQ(sent().rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << sent();
      }
    }
  }
}

// A body without a length ends with the close; one that stops short of
// its length or of its last chunk is cut, and comes as an error.
TEST_F(HttpConn, CloseDeliversWhatArrived) {
  struct {
    const char *what;
    std::string bytes;
    std::vector<std::string> msgs;
    std::string error;
  } cases[] = {
      {"response of unknown length", "HTTP/1.1 200 OK\r\n\r\nabc", {"HTTP/1.1 200 [abc]"}, ""},
      // refused at once (411), so nothing is left for the close
      {"post of unknown length", "POST / HTTP/1.1\r\n\r\nab", {}, ""},
      {"short body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123", {},
       "HTTP body cut at 4 of 10 bytes"},
      {"short response", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", {},
       "HTTP body cut at 0 of 5 bytes"},
      {"unfinished chunks", kChunkedHead + "5\r\nhello\r\n", {},
       "HTTP body cut at byte 10 of a chunked body"},
      {"incomplete head", "HTTP/1.1 200 OK\r\nX: 1\r\n", {}, ""},
      {"nothing", "", {}, ""},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.what);
    fresh();
    if (!tc.bytes.empty()) feed(tc.bytes);
    EXPECT_TRUE(messages().empty());
    events.clear();
    close();
    EXPECT_EQ(messages(), tc.msgs);
    std::string error;
    for (const Event &e : events) {
      if (e.ev == CX_EV_ERROR) error = e.a;
    }
    EXPECT_EQ(error, tc.error);
  }
  fresh();
}

// A handler answering a message delivered at close may switch protocols;
// the new protocol handler must see the close, and a file transfer started
// then must not keep its file open.
TEST_F(HttpConn, HandlerInstalledAtCloseGetsTheClose) {
  static int closes;
  closes = 0;
  fresh();
  c->fn = [](cx_connection *c, int ev, void *, void *) {
    if (ev != CX_EV_HTTP_MSG) return;
    c->pfn = [](cx_connection *, int ev, void *, void *) { closes += ev == CX_EV_CLOSE; };
  };
  // Only a response can run until the close: a server refuses such requests.
  c->is_client = 1;
  feed("HTTP/1.1 200 OK\r\n\r\nabc");
  close();
  EXPECT_EQ(closes, 1);

  vt::TempDir dir;
  ASSERT_TRUE(vt::write_file(dir.file("f.txt"), "file body"));
  static std::string path;
  path = dir.file("f.txt");
  auto open_files = [] {
    size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.exists() ? 1 : 0;
    return n;
  };
  size_t before = open_files();
  fresh();
  c->fn = [](cx_connection *c, int ev, void *ev_data, void *) {
    static const cx_http_serve_opts opts = {};
    if (ev == CX_EV_HTTP_MSG) cx_http_serve_file(c, static_cast<cx_http_message *>(ev_data), path.c_str(), &opts);
  };
  c->is_client = 1;
  feed("HTTP/1.1 200 OK\r\n\r\n");
  close();
  EXPECT_EQ(open_files(), before);
  fresh();
}

TEST_F(HttpConn, Replies) {
  cx_http_reply(c, 404, nullptr, "Not found\n");
  EXPECT_EQ(sent(), "HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\nNot found\n");
  clear_sent();
  cx_http_reply(c, 426, "X-A: 1\r\nX-B: 2\r\n", "%s %d", "WS", 7);
  EXPECT_EQ(sent(), "HTTP/1.1 426 Upgrade Required\r\nX-A: 1\r\nX-B: 2\r\nContent-Length: 4\r\n\r\nWS 7");
  clear_sent();
  std::string big(1000, 'b');
  cx_http_reply(c, 200, "", "%s!", big.c_str());
  EXPECT_EQ(sent(), "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n" + big + "!");
  clear_sent();

  struct {
    int code;
    const char *text;
  } texts[] = {{100, "Continue"},          {204, "No Content"},   {206, "Partial Content"},
               {301, "Moved Permanently"}, {304, "Not Modified"}, {418, "I'm a teapot"},
               {501, "Not Implemented"},   {200, "OK"},           {416, "Range Not Satisfiable"},
               {426, "Upgrade Required"},  {504, "Gateway Timeout"}, {299, "OK"}};
  for (const auto &t : texts) {
    cx_http_reply(c, t.code, "", "");
    EXPECT_EQ(sent(), "HTTP/1.1 " + std::to_string(t.code) + " " + t.text +
                          "\r\nContent-Length: 0\r\n\r\n");
    clear_sent();
  }
}

TEST_F(HttpConn, ChunkWriters) {
  cx_http_write_chunk(c, "hello", 5);
  cx_http_printf_chunk(c, "%d-%s", 42, "x");
  std::string big(300, 'z');
  cx_http_printf_chunk(c, "%s", big.c_str());
  cx_http_write_chunk(c, "", 0);
  EXPECT_EQ(sent(), "5\r\nhello\r\n4\r\n42-x\r\n12c\r\n" + big + "\r\n0\r\n\r\n");
  // What we write, we read back.
  clear_sent();
  cx_http_write_chunk(c, "abc", 3);
  cx_http_write_chunk(c, "", 0);
  std::string body = sent();
  feed(kChunkedHead + body);
  EXPECT_EQ(messages(), (std::vector<std::string>{"POST /c [abc]"}));
}

class HttpUpload : public HttpConn {
 protected:
  // Parses a request carrying the body and runs the upload on it.
  long upload(const std::string &query, const std::string &body, size_t max) {
    req = "POST /up?" + query + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body;
    cx_http_message hm;
    EXPECT_GT(cx_http_parse(req.data(), req.size(), &hm), 0);
    clear_sent();
    return cx_http_upload(c, &hm, &cx_fs_posix, path.c_str(), max);
  }
  std::string reply_body() const {
    std::string s = sent();
    size_t p = s.find("\r\n\r\n");
    return p == std::string::npos ? "" : s.substr(p + 4);
  }
  int reply_status() const { return atoi(sent().c_str() + 9); }

  vt::TempDir dir;
  std::string path = dir.file("fw.bin"), req;
};

TEST_F(HttpUpload, PiecesAtOffsets) {
  std::string a(100, 'a'), b(50, 'b');
  EXPECT_EQ(upload("offset=0", a, 1000), 100);
  EXPECT_EQ(reply_status(), 200);
  EXPECT_EQ(reply_body(), "100");

  EXPECT_EQ(upload("offset=50", b, 1000), -2);
  EXPECT_EQ(reply_status(), 400);
  EXPECT_EQ(reply_body(), path + ": offset mismatch");

  EXPECT_EQ(upload("offset=100", std::string(950, 'c'), 1000), -3);
  EXPECT_EQ(reply_body(), path + ": over max size of 1000");

  EXPECT_EQ(upload("x=1&offset=0x64", b, 1000), 150);  // base 0: hexadecimal
  EXPECT_EQ(reply_body(), "150");
  EXPECT_EQ(vt::read_file(path), a + b);

  EXPECT_EQ(upload("offset=150", "", 1000), 0);  // nothing to store
  EXPECT_EQ(reply_body(), "0");
  EXPECT_EQ(vt::read_file(path), a + b);

  EXPECT_EQ(upload("offset=-1", b, 1000), -1);
  EXPECT_EQ(reply_body(), "offset required");
  // An offset that does not decode is no offset: the file stays.
  EXPECT_EQ(upload("offset=0%zz", b, 1000), -1);
  EXPECT_EQ(reply_body(), "offset required");
  EXPECT_EQ(upload("offset=00000000000000000000150", b, 1000), -1);
  EXPECT_EQ(vt::read_file(path), a + b);

  EXPECT_EQ(upload("", "new", 1000), 3);  // no offset starts anew
  EXPECT_EQ(vt::read_file(path), "new");

  // A new upload that is refused leaves the old file as it was.
  EXPECT_EQ(upload("offset=0", std::string(11, 'x'), 10), -3);
  EXPECT_EQ(reply_body(), path + ": over max size of 10");
  EXPECT_EQ(vt::read_file(path), "new");
}

TEST_F(HttpUpload, UnopenableFile) {
  path = dir.file("missing/dir/x");
  EXPECT_EQ(upload("offset=0", "abc", 10), -4);
  EXPECT_EQ(reply_status(), 400);
  EXPECT_EQ(reply_body(), "open(" + path + "): 2");
}

// Requests whose body a proxy in front could frame otherwise, on
// loopback, each followed by a request that would be smuggled: 400, the
// connection closes, and nothing is served.
class HttpFraming : public vt::HttpServerTest {
 protected:
  void on_request(cx_connection *c, cx_http_message *hm) override {
    cx_http_reply(c, 200, "", "%.*s", (int) hm->uri.len, hm->uri.ptr);
  }
};

TEST_F(HttpFraming, AmbiguousLengthsGet400AndClose) {
  const char *heads[] = {
      "Content-Length: 18446744073709551621\r\n",
      "Content-Length: 5\r\nContent-Length: 26\r\n",
      "Transfer-Encoding: gzip, chunked\r\nContent-Length: 5\r\n",
      "Content-Length: +5\r\n",
      "Content-Length: 1e3\r\n",
  };
  for (const char *h : heads) {
    SCOPED_TRACE(h);
    requests = 0;
    int fd = open_client();
    send_all(fd, std::string("POST /a HTTP/1.1\r\n") + h + "\r\nhello" +
                     "GET /smuggled HTTP/1.1\r\n\r\n");
    vt::HttpResponse r = read_response(fd);
    EXPECT_EQ(r.status_line, "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(server_closed(fd));
    EXPECT_EQ(requests, 0);
  }
  // The same request framed plainly is served, and so is the next one.
  int fd = open_client();
  send_all(fd, "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_response(fd).body, "/a");
  EXPECT_EQ(read_response(fd).body, "/b");
}

// A body whose length the request leaves open would run until the client
// closes, and then be served with no way to answer; a bare CR or a folded
// header line is read otherwise by other servers. The client here even
// half-closes, as a client of a body "until the close" would.
TEST_F(HttpFraming, UnframedBodiesAndAmbiguousLinesAreRefused) {
  struct {
    const char *what;
    std::string request, status_line;
  } cases[] = {
      {"POST without a length", "POST /a HTTP/1.1\r\n\r\nhello", "HTTP/1.1 411 Length Required"},
      {"PUT without a length", "PUT /a HTTP/1.1\r\nX: 1\r\n\r\nhello",
       "HTTP/1.1 411 Length Required"},
      {"length -1", "POST /a HTTP/1.1\r\nContent-Length: -1\r\n\r\nhello",
       "HTTP/1.1 400 Bad Request"},
      {"bare CR", "GET /a HTTP/1.1\r\nX: 1\rContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 400 Bad Request"},
      {"folded line", "GET /a HTTP/1.1\r\nX: 1\r\n Content-Length: 5\r\n\r\nhello",
       "HTTP/1.1 400 Bad Request"},
      {"folded first header", "GET /a HTTP/1.1\r\n X: 1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.what);
    requests = 0;
    int fd = open_client();
    send_all(fd, tc.request);
    shutdown(fd, SHUT_WR);
    vt::HttpResponse r = read_response(fd);
    EXPECT_EQ(r.status_line, tc.status_line);
    EXPECT_EQ(r.headers["connection"], "close");
    EXPECT_TRUE(server_closed(fd));
    EXPECT_EQ(requests, 0);
  }
}

}  // namespace
