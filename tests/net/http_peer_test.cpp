// HTTP against real peers on loopback: curl as the client of our server
// (GET, HEAD, keep-alive, ranges, entity tags, gzip, chunked and multipart
// request bodies, uploads, listings), and our client against nginx
// (chunked responses, long bodies over many reads, bodies ending at close).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cx.h"
#include "http_server_fixture.h"
#include "net_loop.h"
#include "testutil.h"

namespace {

// Copies the bytes, so the result stays valid after the event that supplied the view. A null
// pointer gives an empty string, whatever its length field says.
std::string S(cx_str s) { return s.ptr == nullptr ? std::string() : std::string(s.ptr, s.len); }

// Server and test share one thread: curl runs as a child process, and requests are answered only
// while curl() polls mgr. The base class counts accepts and requests and passes each complete
// message to on_request.
class CurlPeer : public vt::HttpServerTest {
 protected:
  // The base constructor has already opened the listener, but nothing is answered until mgr is
  // polled, so the tree can still be written here.
  CurlPeer() {
    mkdir(tmp.file("www").c_str(), 0755);
    mkdir(tmp.file("www/dir").c_str(), 0755);
    vt::write_file(tmp.file("www/hello.txt"), hello);
    vt::write_file(tmp.file("www/dir/a b.txt"), "with a space");
    vt::write_file(tmp.file("www/dir/plain.txt"), "plain");
    // Only the .gz file exists, so a request for /app.js can be met from the compressed variant
    // alone.
    vt::write_file(tmp.file("www/app.js.gz"), vt::gzip_stored(script));
    root = tmp.file("www");
    // opts keeps a pointer into root, so root must not be reassigned after this.
    opts.root_dir = root.c_str();
  }

  void on_request(cx_connection *c, cx_http_message *hm) override {
    if (cx_http_match_uri(hm, "/echo")) {
      cx_printf(c, "HTTP/1.1 200 OK\r\nContent-Length: %lu\r\n\r\n", (unsigned long)hm->body.len);
      cx_send(c, hm->body.ptr, hm->body.len);
    } else if (cx_http_match_uri(hm, "/form")) {
      // One line per part: name, file name, size and CRC-32.
      std::string out;
      cx_http_part part;
      // The return value is both the loop condition and the place where the next search starts; 0
      // ends the loop.
      for (size_t ofs = 0; (ofs = cx_http_next_multipart(hm->body, ofs, &part)) > 0;) {
        out += S(part.name) + "|" + S(part.filename) + "|" + std::to_string(part.body.len) + "|" +
               std::to_string(cx_crc32(0, part.body.ptr, part.body.len)) + "\n";
      }
      // The text holds names taken from the request, so it is passed as an argument: a percent
      // sign in a file name must not act as a format.
      cx_http_reply(c, 200, "", "%s", out.c_str());
    } else if (cx_http_match_uri(hm, "/upload")) {
      cx_http_upload(c, hm, &cx_fs_posix, upload.c_str(), 100000);
    } else {
      cx_http_serve_dir(c, hm, &opts);
    }
  }

  // Runs curl to its end while the server polls; its output and errors.
  std::string curl(const std::vector<std::string> &args) {
    // curl's own limit of 20 s is shorter than the 30 s of polling below, so a stalled transfer
    // ends with curl's error message in the returned text. With -sS the progress meter is off but
    // errors still show. The exit status is not checked; callers compare the text.
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    vt::Process p;
    std::string log = tmp.file("curl.log");
    EXPECT_TRUE(p.start(argv, {}, log));
    // Waiting for the process without polling would deadlock, as curl needs answers from this very
    // thread.
    EXPECT_TRUE(vt::poll_until(
        &mgr, [&] { return !p.running(); }, 30000, 2));
    return vt::read_file(log);
  }
  std::string url(const std::string &path) const { return base_url() + path; }

  // tmp must stay ahead of upload, whose initializer calls it; members are initialized in order of
  // declaration.
  vt::TempDir tmp;
  std::string root, upload = tmp.file("upload.bin");
  const std::string hello = vt::pattern(100), script = "console.log('gzip variant');\n";
};

TEST_F(CurlPeer, GetAndHead) {
  VT_REQUIRE_PROGRAM("curl");
  std::string body = tmp.file("body");
  // The body goes to a file, so standard output holds just the -w line.
  std::string out = curl({"-o", body, "-w", "%{http_code} %{content_type}", url("/hello.txt")});
  EXPECT_EQ(out, "200 text/plain; charset=utf-8");
  EXPECT_EQ(vt::read_file(body), hello);

  std::string head = curl({"-I", url("/hello.txt")});
  EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: 100\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Etag: \""), std::string::npos) << head;
}

TEST_F(CurlPeer, KeepAliveReusesTheConnection) {
  VT_REQUIRE_PROGRAM("curl");
  // num_connects is the number of new connections a transfer needed: 1 for the first, then 0 when
  // the open one is reused. The 404 comes last and must arrive on that connection too. Each URL
  // needs its own -o to keep its body out of the compared text.
  std::string out =
      curl({"-o", "/dev/null", "-o", "/dev/null", "-o", "/dev/null", "-w",
            "%{http_code}:%{num_connects} ", url("/hello.txt"), url("/dir/"), url("/missing")});
  EXPECT_EQ(out, "200:1 200:0 404:0 ");
  EXPECT_EQ(accepts, 1);
  EXPECT_EQ(requests, 3);
}

TEST_F(CurlPeer, RangeAndEntityTag) {
  VT_REQUIRE_PROGRAM("curl");
  std::string body = tmp.file("body");
  EXPECT_EQ(curl({"-r", "10-19", "-o", body, "-w", "%{http_code}", url("/hello.txt")}), "206");
  // Both ends of a range are inclusive, so 10-19 is ten bytes starting at offset 10.
  EXPECT_EQ(vt::read_file(body), hello.substr(10, 10));

  std::string head = curl({"-I", url("/hello.txt")});
  size_t p = head.find("Etag: ");
  ASSERT_NE(p, std::string::npos);
  // "Etag: " is 6 characters long. With the name at 40 and the line end at 60, the value has 60 -
  // 40 - 6 = 14 characters, quotes included, and is sent back unchanged.
  std::string etag = head.substr(p + 6, head.find("\r\n", p) - p - 6);
  std::string out =
      curl({"-D", "-", "-o", "/dev/null", "-H", "If-None-Match: " + etag, url("/hello.txt")});
  EXPECT_EQ(out, "HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(CurlPeer, GzipVariantIsDecoded) {
  VT_REQUIRE_PROGRAM("curl");
  std::string body = tmp.file("body");
  EXPECT_EQ(
      curl({"--compressed", "-o", body, "-w", "%{http_code} %{content_type}", url("/app.js")}),
      "200 text/javascript; charset=utf-8");
  EXPECT_EQ(vt::read_file(body), script);
}

TEST_F(CurlPeer, ChunkedRequestBody) {
  VT_REQUIRE_PROGRAM("curl");
  std::string data = vt::pattern(200 * 1000 + 3), in = tmp.file("in"), body = tmp.file("body");
  vt::write_file(in, data);
  // The Transfer-Encoding header makes curl send the body in chunks. An empty "Expect:" removes
  // that header, so curl does not hold the body back for a 100 Continue. --data-binary sends the
  // file unaltered, where plain --data would strip line ends.
  EXPECT_EQ(curl({"-H", "Transfer-Encoding: chunked", "-H", "Expect:", "--data-binary", "@" + in,
                  "-o", body, "-w", "%{http_code}", url("/echo")}),
            "200");
  std::string echoed = vt::read_file(body);
  EXPECT_EQ(echoed.size(), data.size());
  // Compared as a bool so that a mismatch does not print 200 KB of text; the size check above
  // gives the first hint.
  EXPECT_TRUE(echoed == data);
}

TEST_F(CurlPeer, MultipartForm) {
  VT_REQUIRE_PROGRAM("curl");
  std::string data = vt::pattern(5000), in = tmp.file("part.bin");
  // pattern() yields letters only. A CR LF is put inside the content because the same pair
  // precedes each boundary, and the parser must not end the part at it.
  data[100] = '\r';
  data[101] = '\n';
  vt::write_file(in, data);
  std::string out = curl({"-H", "Expect:", "-F", "title=hello world", "-F",
                          "file=@" + in + ";filename=a b.bin", url("/form")});
  // The title field has no file name, hence the two adjacent bars; 11 is the length of "hello
  // world".
  EXPECT_EQ(out, "title||11|" + std::to_string(cx_crc32(0, "hello world", 11)) + "\n" +
                     "file|a b.bin|5000|" + std::to_string(cx_crc32(0, data.data(), data.size())) +
                     "\n");
}

TEST_F(CurlPeer, UploadByOffset) {
  VT_REQUIRE_PROGRAM("curl");
  std::string data = vt::pattern(25000);
  size_t offset = 0;
  // The offsets sent are 0, 10000 and 20000. Each reply is the file size reached so far: 10000,
  // 20000, 25000.
  for (size_t piece : {10000u, 10000u, 5000u}) {
    std::string in = tmp.file("piece");
    vt::write_file(in, data.substr(offset, piece));
    std::string out = curl({"-H", "Expect:", "--data-binary", "@" + in, "-w", " %{http_code}",
                            url("/upload?offset=" + std::to_string(offset))});
    offset += piece;
    EXPECT_EQ(out, std::to_string(offset) + " 200");
  }
  EXPECT_TRUE(vt::read_file(upload) == data);
  // The file now holds 25000 bytes, so a piece for offset 7 does not continue it: it is refused
  // and the contents must stay as they were.
  std::string out = curl({"--data-binary", "x", "-w", " %{http_code}", url("/upload?offset=7")});
  EXPECT_EQ(out, upload + ": offset mismatch 400");
  EXPECT_TRUE(vt::read_file(upload) == data);
}

TEST_F(CurlPeer, ListingWithSpaces) {
  VT_REQUIRE_PROGRAM("curl");
  std::string listing = curl({url("/dir/")});
  // The link is percent-encoded while the label keeps the space; the encoded form is then
  // requested to show that it leads back to the file.
  EXPECT_NE(listing.find("<a href=\"a%20b.txt\">a b.txt</a>"), std::string::npos) << listing;
  EXPECT_NE(listing.find("<a href=\"plain.txt\">plain.txt</a>"), std::string::npos);
  EXPECT_EQ(curl({url("/dir/a%20b.txt")}), "with a space");
}

// Our client against nginx. The sub_filter location changes the body, so
// nginx cannot know its length: HTTP/1.1 gets it chunked, HTTP/1.0 gets it
// ending at close.
class NginxPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    VT_REQUIRE_PROGRAM("nginx");
    port = vt::free_port();
    mkdir(tmp.file("www").c_str(), 0755);
    mkdir(tmp.file("www/sub").c_str(), 0755);
    // Each of the 2000 lines holds one "hello", so substitutions occur throughout the body.
    for (int i = 0; i < 2000; i++) page += "line " + std::to_string(i) + ": hello there\n";
    vt::write_file(tmp.file("www/sub/page.txt"), page);
    vt::write_file(tmp.file("www/big.bin"), big);
    std::string t = tmp.path();
    // With daemon and master process off, nginx stays the one child that was started, so
    // TearDown's signal reaches it. Its pid, log and temporary paths lie in the test's directory,
    // so it needs no write access to system ones.
    std::string conf = "daemon off; master_process off; pid " + t + "/nginx.pid;\n" + "error_log " +
                       t + "/err.log;\n" + "events { worker_connections 64; }\n" +
                       "http {\n  access_log off;\n" + "  client_body_temp_path " + t + "/cb;\n" +
                       "  proxy_temp_path " + t + "/px;\n" + "  fastcgi_temp_path " + t + "/fc;\n" +
                       "  uwsgi_temp_path " + t + "/uw;\n" + "  scgi_temp_path " + t + "/sc;\n" +
                       "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n" +
                       "    root " + t + "/www;\n" +
                       "    location /sub/ { sub_filter 'hello' 'HELLO'; sub_filter_once off; "
                       "sub_filter_types *; }\n  }\n}\n";
    vt::write_file(tmp.file("nginx.conf"), conf);
    std::string bin = vt::file_exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
    ASSERT_TRUE(nginx.start({bin, "-p", t, "-c", t + "/nginx.conf"}, {}, tmp.file("out.log")));
    // Started does not yet mean listening, so the port is tried until a connection succeeds.
    ASSERT_TRUE(vt::wait_until([&] { return probe(); }, 10000))
        << vt::read_file(tmp.file("err.log"));
    expected = page;
    // The replacement has the same length and no longer matches, so searching again from p moves
    // on to the next occurrence.
    for (size_t p = 0; (p = expected.find("hello", p)) != std::string::npos;) {
      expected.replace(p, 5, "HELLO");
    }
    cx_mgr_init(&mgr);
    inited = true;
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped at a failed assertion, and then mgr may not have been
    // initialized.
    if (inited) cx_mgr_free(&mgr);
    nginx.kill(SIGTERM);
    nginx.wait(5000);
  }
  bool probe() {
    int fd = vt::connect_loopback(port);
    if (fd >= 0) close(fd);
    return fd >= 0;
  }

  // State shared between fetch() and the client callback. request and take are set before
  // connecting; the callback fills in the rest.
  struct Result {
    std::string head, body;
    std::vector<std::string> pieces;
    int reads = 0, messages = 0;
    bool closed = false, take = false;
    std::string request;
  };

  static void client(cx_connection *c, int ev, void *ev_data, void *fn_data) {
    Result *r = static_cast<Result *>(fn_data);
    // The cast is meaningful only for the two HTTP events; hm is not touched under the others.
    cx_http_message *hm = static_cast<cx_http_message *>(ev_data);
    if (ev == CX_EV_CONNECT) cx_printf(c, "%s", r->request.c_str());
    if (ev == CX_EV_READ) r->reads++;
    if (ev == CX_EV_HTTP_CHUNK) {
      // Pieces that are left in place come again, longer, at every read:
      // only their sizes are kept.
      r->pieces.push_back(r->take ? S(hm->chunk) : std::string(hm->chunk.len, '.'));
      // The piece was copied above, before it is removed from the buffer. Once pieces are taken no
      // CX_EV_HTTP_MSG follows, so the empty last piece is what ends the connection in this mode.
      if (r->take) cx_http_delete_chunk(c, hm);
      if (hm->chunk.len == 0) c->is_draining = 1;  // the last piece
    }
    if (ev == CX_EV_HTTP_MSG) {
      r->messages++;
      r->head = S(hm->head);
      r->body = S(hm->body);
      // An HTTP/1.1 server may keep the connection open, so the client must end it itself for
      // fetch() to see the close.
      c->is_draining = 1;
    }
    if (ev == CX_EV_CLOSE) r->closed = true;
  }

  // Polls until the close event rather than the message, since with take there is no message. The
  // callback writes to r through its address.
  Result fetch(const std::string &path, const char *proto, bool take = false) {
    Result r;
    r.take = take;
    r.request = "GET " + path + " " + proto + "\r\nHost: 127.0.0.1\r\n\r\n";
    std::string u = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_NE(cx_http_connect(&mgr, u.c_str(), client, &r), nullptr);
    EXPECT_TRUE(vt::poll_until(
        &mgr, [&] { return r.closed; }, 10000, 1));
    return r;
  }

  static std::string joined(const std::vector<std::string> &v, size_t drop_last) {
    std::string s;
    // Adding drop_last to i, instead of subtracting it from the size, avoids unsigned wraparound
    // when v is shorter. Three pieces with drop_last 1 join the first two.
    for (size_t i = 0; i + drop_last < v.size(); i++) s += v[i];
    return s;
  }

  vt::TempDir tmp;
  vt::Process nginx;
  int port = 0;
  cx_mgr mgr;
  bool inited = false;
  std::string page, expected, big = vt::pattern(256 * 1024 + 5);
};

TEST_F(NginxPeer, ChunkedResponse) {
  Result r = fetch("/sub/page.txt", "HTTP/1.1");
  ASSERT_EQ(r.messages, 1);
  EXPECT_NE(vt::lower(r.head).find("transfer-encoding: chunked"), std::string::npos) << r.head;
  EXPECT_EQ(r.body.size(), expected.size());
  EXPECT_TRUE(r.body == expected);
  ASSERT_FALSE(r.pieces.empty());
  EXPECT_EQ(r.pieces.back(), "");

  // The same page again, taking each piece: the pieces without the empty last one must add up to
  // the body.
  Result t = fetch("/sub/page.txt", "HTTP/1.1", true);
  EXPECT_EQ(t.messages, 0);
  ASSERT_FALSE(t.pieces.empty());
  EXPECT_EQ(t.pieces.back(), "");
  EXPECT_TRUE(joined(t.pieces, 1) == expected);
}

TEST_F(NginxPeer, LongBodyOverManyReads) {
  Result r = fetch("/big.bin", "HTTP/1.1");
  ASSERT_EQ(r.messages, 1);
  EXPECT_NE(r.head.find("Content-Length: " + std::to_string(big.size())), std::string::npos);
  // The body is 262149 bytes, too long for a read or two, so this shows that it was put together
  // across reads.
  EXPECT_GT(r.reads, 2);
  EXPECT_FALSE(r.pieces.empty());  // the body so far, at each read
  EXPECT_TRUE(r.body == big);

  Result t = fetch("/big.bin", "HTTP/1.1", true);
  EXPECT_EQ(t.messages, 0);
  EXPECT_GT(t.pieces.size(), 2u);
  EXPECT_EQ(t.pieces.back(), "");
  EXPECT_TRUE(joined(t.pieces, 1) == big);
}

TEST_F(NginxPeer, BodyEndingAtClose) {
  // With neither a length nor chunks, only the close marks the end, so the message has to be
  // delivered then.
  Result r = fetch("/sub/page.txt", "HTTP/1.0");
  ASSERT_EQ(r.messages, 1);
  std::string head = vt::lower(r.head);
  EXPECT_EQ(head.find("content-length"), std::string::npos) << r.head;
  EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << r.head;
  EXPECT_TRUE(r.body == expected);
}

// The example server as a user runs it from the README, fetched with curl.
TEST(ServeExample, ServesADirectory) {
  VT_REQUIRE_PROGRAM("curl");
  std::string bin = std::string(VELVO_BINARY_DIR) + "/examples/serve";
  if (!vt::file_exists(bin)) GTEST_SKIP() << "examples not built (VELVO_BUILD_PROGRAMS=OFF)";
  vt::TempDir tmp;
  mkdir(tmp.file("d").c_str(), 0755);
  vt::write_file(tmp.file("d/note.txt"), "served by the example");
  vt::Process server;
  std::string log = tmp.file("serve.log");
  // Port 0 lets the system choose a free port, which is then read from the server's log.
  ASSERT_TRUE(server.start({bin, tmp.file("d"), "0"}, {}, log));
  std::string port;
  ASSERT_TRUE(vt::wait_until([&] {
    std::string text = vt::read_file(log);
    size_t p = text.find("on http://127.0.0.1:");
    // Waits for the "/\n" after the port as well, so a half-written line cannot yield a cut-off
    // number.
    if (p == std::string::npos || text.find("/\n", p) == std::string::npos) return false;
    // The searched text is 20 characters long. If it starts at 0 and "/\n" is at 25, the port is
    // the 5 characters between.
    port = text.substr(p + 20, text.find("/\n", p) - p - 20);
    return true;
  }));
  vt::Process client;
  std::string out = tmp.file("curl.log");
  ASSERT_TRUE(
      client.start({"curl", "-sS", "--max-time", "10", "http://127.0.0.1:" + port + "/note.txt",
                    "http://127.0.0.1:" + port + "/"},
                   {}, out));
  // The server is a separate process here, so a blocking wait is fine, unlike in CurlPeer::curl().
  EXPECT_EQ(client.wait(15000), 0);
  std::string got = vt::read_file(out);
  // Both responses land in one file in request order: the 21 bytes of the note, then the listing.
  EXPECT_EQ(got.substr(0, 21), "served by the example");
  EXPECT_NE(got.find("<a href=\"note.txt\">note.txt</a>"), std::string::npos) << got;
  server.kill(SIGTERM);
  // Status 0 requires the server to handle SIGTERM and exit normally. Its log is read afterwards,
  // when all its output has been written.
  EXPECT_EQ(server.wait(5000), 0);
  EXPECT_NE(vt::read_file(log).find("GET /note.txt\n"), std::string::npos);
}

}  // namespace
