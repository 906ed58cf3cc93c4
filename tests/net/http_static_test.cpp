// Static files and listings over real loopback sockets: index files,
// redirects, listings, roots with prefixes, requests that try to leave the
// roots, content types, gzip variants, entity tags, ranges, HEAD, page404,
// SSI, streaming of big files and pipelined requests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <string>
#include <vector>

#include "cx.h"
#include "event_recorder.h"
#include "http_server_fixture.h"
#include "testutil.h"

namespace {

class StaticFiles : public vt::HttpServerTest {
 protected:
  explicit StaticFiles(bool server_settings) : HttpServerTest(server_settings) {
    mkdir((tmp.path() + "/www").c_str(), 0755);
    mkdir((tmp.path() + "/www/sub").c_str(), 0755);
    mkdir((tmp.path() + "/www/sub/inner").c_str(), 0755);
    mkdir((tmp.path() + "/site").c_str(), 0755);
    mkdir((tmp.path() + "/data2").c_str(), 0755);
    vt::write_file(tmp.file("secret.txt"), "top secret");
    vt::write_file(tmp.file("www/hello.txt"), hello);
    vt::write_file(tmp.file("www/sub/a b.txt"), "spaced");
    vt::write_file(tmp.file("www/sub/<b>&.txt"), "markup");
    vt::write_file(tmp.file("www/sub/c.json"), "{\"c\":1}");
    vt::write_file(tmp.file("www/a.js.gz"), vt::gzip_stored("var a = 1;\n"));
    vt::write_file(tmp.file("www/404.html"), "<p>custom missing page</p>");
    vt::write_file(tmp.file("www/page.shtml"), "<!--#include file=\"x\" -->");
    vt::write_file(tmp.file("www/noext"), "x");
    vt::write_file(tmp.file("www/pic.png"), "png");
    vt::write_file(tmp.file("www/data.bin"), "bin");
    vt::write_file(tmp.file("site/index.html"), "<h1>site</h1>");
    vt::write_file(tmp.file("data2/x.txt"), "from data2");
    vt::write_file(tmp.file("www/big.bin"), big);
    struct utimbuf t = {1600000000, 1600000000};
    utime(tmp.file("www/hello.txt").c_str(), &t);
    root = tmp.file("www");
    opts.root_dir = root.c_str();
  }

  vt::TempDir tmp;
  std::string root;
  const std::string hello = vt::pattern(100), big = vt::pattern(300 * 1000 + 7);
};

// Every case with the device defaults and with the server settings (file
// bodies by the kernel, epoll).
class HttpStatic : public StaticFiles, public ::testing::WithParamInterface<bool> {
 protected:
  HttpStatic() : StaticFiles(GetParam()) {}
};

// Requests that change the file system between two requests for a file,
// pipelined behind them so that all are answered in one cycle.
class SharedReads : public StaticFiles, public ::testing::WithParamInterface<bool> {
 protected:
  SharedReads() : StaticFiles(GetParam()) {}
  void on_request(cx_connection *c, cx_http_message *hm) override {
    std::string uri(hm->uri.ptr, hm->uri.len), f = tmp.file("www/hello.txt");
    if (uri == "/unlink") {  // behind the library's back
      cx_http_reply(c, ::unlink(f.c_str()) == 0 ? 200 : 500, "", "");
    } else if (uri == "/rewrite") {  // through the POSIX file system
      cx_http_reply(c, cx_file_write(&cx_fs_posix, f.c_str(), "rewritten", 9) ? 200 : 500, "", "");
    } else {
      cx_http_serve_dir(c, hm, &opts);
    }
  }
  // Responses to the requests of `pipeline`, sent at once on one connection.
  std::vector<vt::HttpResponse> pipelined(const std::vector<std::string> &pipeline) {
    int fd = open_client();
    std::string all;
    for (const std::string &r : pipeline) all += r;
    send_all(fd, all);
    std::vector<vt::HttpResponse> out;
    for (const std::string &r : pipeline) out.push_back(read_response(fd, r.rfind("HEAD", 0) == 0));
    return out;
  }
};

class ServerBodies : public StaticFiles {
 protected:
  ServerBodies() : StaticFiles(true) {}
};

TEST_P(HttpStatic, IndexFileServesTheRoot) {
  std::string site = tmp.file("site");
  opts.root_dir = site.c_str();
  vt::HttpResponse r = get("/");
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, "<h1>site</h1>");
}

// The location starts with one slash: "//sub/" would name the host "sub"
// to a browser.
TEST_P(HttpStatic, DirectoryWithoutSlashRedirects) {
  struct {
    const char *uri, *location;
  } cases[] = {
      {"/sub?x=1", "/sub/"}, {"//sub", "/sub/"}, {"///sub//inner", "/sub//inner/"}};
  for (const auto &tc : cases) {
    vt::HttpResponse r = get(tc.uri);
    ASSERT_TRUE(r.complete) << tc.uri;
    EXPECT_EQ(r.head, std::string("HTTP/1.1 301 Moved\r\nLocation: ") + tc.location +
                          "\r\nContent-Length: 0\r\n\r\n");
  }
}

TEST_P(HttpStatic, Listing) {
  opts.extra_headers = "X-Extra: 1\r\n";
  vt::HttpResponse r = get("/sub/");
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("X-Extra"), "1");
  // The patched length is exactly the body's size.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_NE(r.head.find("Content-Length: " + std::to_string(r.body.size()) + " "),
            std::string::npos);
  const std::string &b = r.body;
  EXPECT_NE(b.find("<title>Index of /sub/</title>"), std::string::npos);
  EXPECT_NE(b.find("<h1>Index of /sub/</h1>"), std::string::npos);
  EXPECT_NE(b.find("<a href=\"..\">..</a></td><td name=-1></td><td name=-1>[DIR]</td>"),
            std::string::npos);
  EXPECT_NE(b.find("<a href=\"a%20b.txt\">a b.txt</a>"), std::string::npos);
  EXPECT_NE(b.find("<a href=\"inner/\">inner/</a>"), std::string::npos);
  EXPECT_NE(b.find("<td name=-1>[DIR]</td></tr>\n"), std::string::npos);
  EXPECT_NE(b.find("<td name=7>7</td>"), std::string::npos);  // c.json's size
  // Names are text, never markup.
  EXPECT_NE(b.find("<a href=\"%3cb%3e%26.txt\">&lt;b&gt;&amp;.txt</a>"), std::string::npos);
  EXPECT_EQ(b.find("<b>&"), std::string::npos);
  EXPECT_NE(b.find("<address>Corvex v.7.7</address></body></html>\n"), std::string::npos);
  EXPECT_NE(b.find("function srt(tb, sc, so, d)"), std::string::npos);
  // Five rows: the parent and four entries.
  size_t rows = 0;
  for (size_t p = 0; (p = b.find("  <tr><td>", p)) != std::string::npos; p++) rows++;
  EXPECT_EQ(rows, 5u);

  // A listing of the modification times: the second cell carries it.
  struct stat st;
  ASSERT_EQ(stat(tmp.file("www/sub/c.json").c_str(), &st), 0);
  std::string mt = std::to_string((long)st.st_mtime);
  EXPECT_NE(b.find("<td name=" + mt + ">" + mt + "</td><td name=7>7</td>"), std::string::npos);
}

TEST_P(HttpStatic, ListingTitleIsEscaped) {
  mkdir(tmp.file("www/<i>").c_str(), 0755);
  vt::HttpResponse r = get("/%3ci%3e/");
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<title>Index of /&lt;i&gt;/</title>"), std::string::npos);
  EXPECT_EQ(r.body.find("<i>"), std::string::npos);
}

TEST_P(HttpStatic, RootsWithPrefixes) {
  std::string roots = root + ",/data=" + tmp.file("data2");
  opts.root_dir = roots.c_str();
  EXPECT_EQ(get("/data/x.txt").body, "from data2");
  EXPECT_EQ(get("/hello.txt").body, hello);

  std::string only = "/data=" + tmp.file("data2");
  opts.root_dir = only.c_str();
  opts.extra_headers = "X-Extra: 2\r\n";
  for (const char *uri : {"/etc/hosts", "/hello.txt", "/", "/dat"}) {
    vt::HttpResponse r = get(uri);
    EXPECT_EQ(r.status_line, "HTTP/1.1 404 Not Found") << uri;
    EXPECT_EQ(r.body, "Not found\n") << uri;
    EXPECT_EQ(r.header("X-Extra"), "2") << uri;
  }
  // An empty entry is no root: it must not open the whole file system.
  for (const char *none : {"", ",", "/x="}) {
    opts.root_dir = none;
    vt::HttpResponse r = get(tmp.file("secret.txt"));
    EXPECT_EQ(r.status, 404) << "root_dir '" << none << "'";
    EXPECT_EQ(r.body, "Not found\n");
  }
}

// No request reaches a file outside the roots, however it spells the way
// out; the roots hold no file of these names.
TEST_P(HttpStatic, RequestsNeverLeaveTheRoots) {
  std::string roots = root + ",/data=" + tmp.file("data2");
  opts.root_dir = roots.c_str();
  const char *uris[] = {
      "/..",
      "/sub/..",
      "/sub/../..",
      "/../secret.txt",
      "/%2e%2e",
      "/sub/%2e%2e",
      "/%2e%2e%2fsecret.txt",
      "/..%2fsecret.txt",
      "/%2e%2e%5csecret.txt",
      "/..\\secret.txt",
      "/sub\\..",
      "/sub/..%00",
      "/%00",
      "/secret.txt%00.png",
      "/data..",
      "/data/..",
      "/data/%2e%2e",
      "/data/../secret.txt",
      "//..",
      "/sub//..//..",
      "/%zz/..",
  };
  for (const char *uri : uris) {
    vt::HttpResponse r = get(uri);
    ASSERT_TRUE(r.complete) << uri;
    EXPECT_EQ(r.status, 404) << uri;
    EXPECT_EQ(r.body, "Not found\n") << uri;
  }
  // Links in the root that lead out of it, to a file, a directory or as
  // the precompressed variant of a missing file, are not followed; a link
  // within the root is.
  ASSERT_EQ(symlink(tmp.file("secret.txt").c_str(), tmp.file("www/link.txt").c_str()), 0);
  ASSERT_EQ(symlink(tmp.path().c_str(), tmp.file("www/up").c_str()), 0);
  ASSERT_EQ(symlink(tmp.file("secret.txt").c_str(), tmp.file("www/leak.txt.gz").c_str()), 0);
  ASSERT_EQ(symlink("sub", tmp.file("www/inside").c_str()), 0);
  for (const char *uri : {"/link.txt", "/up/secret.txt", "/up/", "/up", "/leak.txt"}) {
    vt::HttpResponse r = get(uri);
    EXPECT_EQ(r.status, 404) << uri;
    EXPECT_EQ(r.body, "Not found\n") << uri;
  }
  EXPECT_EQ(get("/inside/c.json").body, "{\"c\":1}");
  // A root named through a link (or not in canonical form) is resolved
  // before the comparison: its own files are served, links out still not.
  ASSERT_EQ(symlink(tmp.file("www").c_str(), tmp.file("alias").c_str()), 0);
  for (const std::string &r : {tmp.file("alias"), tmp.path() + "/./www/"}) {
    SCOPED_TRACE(r);
    opts.root_dir = r.c_str();
    EXPECT_EQ(get("/inside/c.json").body, "{\"c\":1}");
    EXPECT_EQ(get("/link.txt").status, 404);
  }
  opts.root_dir = roots.c_str();
  // Dot-dot steps followed by a separator are dropped (not resolved), so
  // these stay in the root.
  EXPECT_EQ(get("/../hello.txt").body, hello);
  EXPECT_EQ(get("/sub/../c.json").body, "{\"c\":1}");
  vt::HttpResponse listing = get("/%2e%2e/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("hello.txt"), std::string::npos);
  EXPECT_EQ(listing.body.find("secret.txt"), std::string::npos);
}

// A file system table of the user's own, made of the POSIX entries (here
// with opens counted), keeps the link check: links out of the root stay
// closed through it too.
int s_opens = 0;
void *counted_open(const char *path, int flags) {
  s_opens++;
  return cx_fs_posix.op(path, flags);
}

TEST_P(HttpStatic, UserTableKeepsTheLinkCheck) {
  static cx_fs mine = cx_fs_posix;
  mine.op = counted_open;
  opts.fs = &mine;
  ASSERT_EQ(symlink(tmp.file("secret.txt").c_str(), tmp.file("www/link.txt").c_str()), 0);
  ASSERT_EQ(symlink(tmp.path().c_str(), tmp.file("www/up").c_str()), 0);
  for (const char *uri : {"/link.txt", "/up/secret.txt"}) {
    vt::HttpResponse r = get(uri);
    EXPECT_EQ(r.status, 404) << uri;
    EXPECT_EQ(r.body, "Not found\n") << uri;
  }
  s_opens = 0;
  EXPECT_EQ(get("/hello.txt").body, hello);
  EXPECT_GT(s_opens, 0);  // served through the user's table
}

// What a request's path checks learned about a file is forgotten with the
// request: a file replaced by a link out of the root, then by another
// file, is checked and sized anew.
TEST_P(HttpStatic, ChecksAreMadeAnewForEachRequest) {
  const std::string f = tmp.file("www/swap.txt");
  vt::write_file(f, "first");
  EXPECT_EQ(get("/swap.txt").body, "first");
  ASSERT_EQ(unlink(f.c_str()), 0);
  ASSERT_EQ(symlink(tmp.file("secret.txt").c_str(), f.c_str()), 0);
  EXPECT_EQ(get("/swap.txt").status, 404);
  ASSERT_EQ(unlink(f.c_str()), 0);
  vt::write_file(f, "second, longer");
  vt::HttpResponse r = get("/swap.txt");
  EXPECT_EQ(r.body, "second, longer");
  EXPECT_EQ(r.header("Content-Length"), "14");
}

TEST_P(HttpStatic, ContentTypes) {
  opts.mime_types = "bin=application/x-mine,txt=text/x-override";
  struct {
    const char *uri, *type;
  } cases[] = {
      {"/sub/c.json", "application/json"},     {"/pic.png", "image/png"},
      {"/noext", "text/plain; charset=utf-8"}, {"/data.bin", "application/x-mine"},
      {"/hello.txt", "text/x-override"},       {"/page.shtml", "text/html; charset=utf-8"},
  };
  for (const auto &tc : cases) EXPECT_EQ(get(tc.uri).header("Content-Type"), tc.type) << tc.uri;
}

TEST_P(HttpStatic, GzipVariant) {
  vt::HttpResponse r = get("/a.js");
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(r.header("Content-Encoding"), "gzip");
  EXPECT_EQ(r.body, vt::gzip_stored("var a = 1;\n"));
}

TEST_P(HttpStatic, EntityTagAndNotModified) {
  vt::HttpResponse r = get("/hello.txt");
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.header("Etag"), "\"1600000000.100\"");
  opts.extra_headers = "X-Extra: 3\r\n";
  vt::HttpResponse again = get("/hello.txt", "If-None-Match: " + r.header("Etag") + "\r\n");
  EXPECT_EQ(again.head, "HTTP/1.1 304 Not Modified\r\nX-Extra: 3\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(get("/hello.txt", "If-None-Match: \"1.100\"\r\n").status, 200);
}

TEST_P(HttpStatic, Ranges) {
  struct {
    const char *range;
    int status;
    const char *content_range;  // "" when absent
    size_t from, len;
  } cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/100", 0, 10},
      {"bytes=90-", 206, "bytes 90-99/100", 90, 10},
      {"bytes=99-99", 206, "bytes 99-99/100", 99, 1},
      {"bytes=5-3,7-8", 416, "bytes */100", 0, 0},
      {"bytes=100-200", 416, "bytes */100", 0, 0},
      {"bytes=10-100", 206, "bytes 10-99/100", 10, 90},  // the end cut to the file
      {"bytes=-0", 416, "bytes */100", 0, 0},
      {"bytes=99999999999999999999-", 416, "bytes */100", 0, 0},
      {"bytes=0-99999999999999999999", 416, "bytes */100", 0, 0},
      {"bytes=-500", 200, "", 0, 100},
      {"items=0-9", 200, "", 0, 100},
      {"xbytes=0-9", 200, "", 0, 100},
      {"bytes=", 200, "", 0, 100},
  };
  for (const auto &tc : cases) {
    vt::HttpResponse r = get("/hello.txt", std::string("Range: ") + tc.range + "\r\n");
    ASSERT_TRUE(r.complete) << tc.range;
    EXPECT_EQ(r.status, tc.status) << tc.range;
    EXPECT_EQ(r.header("Content-Range"), tc.content_range) << tc.range;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(tc.len)) << tc.range;
    EXPECT_EQ(r.body, hello.substr(tc.from, tc.len)) << tc.range;
  }
  EXPECT_EQ(get("/hello.txt", "Range: bytes=0-9\r\n").status_line, "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(get("/hello.txt", "Range: bytes=-0\r\n").status_line,
            "HTTP/1.1 416 Range Not Satisfiable");
}

TEST_P(HttpStatic, HeadSendsTheHeadAndCloses) {
  vt::HttpResponse full = get("/hello.txt");
  int fd = open_client();
  send_all(fd, "HEAD /hello.txt HTTP/1.1\r\n\r\n");
  vt::HttpResponse r = read_response(fd, true);
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.head, full.head);
  EXPECT_TRUE(server_closed(fd));
  EXPECT_EQ(r.body, "");
}

// HEAD of a listing or of a missing file: the heads a GET gets, no body,
// so the next answer on the connection is read right.
TEST_P(HttpStatic, HeadOfAListingOrAMissingFileHasNoBody) {
  vt::HttpResponse listing = get("/sub/"), missing = get("/missing.txt");
  int fd = open_client();
  send_all(fd, "HEAD /sub/ HTTP/1.1\r\n\r\nHEAD /missing.txt HTTP/1.1\r\n\r\n"
               "GET /hello.txt HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_response(fd, true).head, listing.head);
  EXPECT_EQ(read_response(fd, true).head, missing.head);
  vt::HttpResponse r = read_response(fd);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, hello);
}

// A FIFO in the root would block the server in open(): it is no file to
// serve. A writer opens the other end as soon as someone reads, so a server
// that did open it would answer 200.
TEST_P(HttpStatic, FifoIsNotOpened) {
  vt::FifoWithWriter fifo(tmp.file("www/pipe"));
  ASSERT_TRUE(fifo.ok());
  vt::HttpResponse r = get("/pipe");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(get("/hello.txt").body, hello);  // and the server goes on
}

TEST_P(HttpStatic, MissingFiles) {
  vt::HttpResponse r = get("/missing.txt");
  EXPECT_EQ(r.status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(r.body, "Not found\n");

  std::string page = tmp.file("www/404.html");
  opts.page404 = page.c_str();
  r = get("/missing.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, "<p>custom missing page</p>");
}

TEST_P(HttpStatic, ServerSideIncludesAreNotBuiltIn) {
  opts.ssi_pattern = "#.shtml";
  vt::HttpResponse r = get("/page.shtml");
  EXPECT_EQ(r.status_line, "HTTP/1.1 501 Not Implemented");
  EXPECT_EQ(r.body, "SSI not enabled");
  EXPECT_EQ(get("/hello.txt").status, 200);
}

// A slow reader gets the whole file while the server's send buffer stays
// small: the file is read as the buffer drains (or sent by the kernel).
TEST_P(HttpStatic, BigFilesStreamThroughASmallBuffer) {
  int fd = open_client();
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  send_all(fd, "GET /big.bin HTTP/1.1\r\n\r\n");
  size_t max_send = 0;
  vt::HttpResponse r = read_response(fd, false, 20000, [&] {
    if (accepted != nullptr && accepted->send.size > max_send) max_send = accepted->send.size;
  });
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.body.size(), big.size());
  EXPECT_TRUE(r.body == big);
  // Sent in the turn that made it, a reply's buffer may be gone by the end
  // of the cycle: the writes saw it.
  if (largest_send > max_send) max_send = largest_send;
  EXPECT_GT(max_send, 0u);
  EXPECT_LE(max_send, (size_t)2 * CX_IO_SIZE);
  // The connection serves its next request.
  send_all(fd, "GET /sub/c.json HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_response(fd).body, "{\"c\":1}");
}

TEST_P(HttpStatic, PipelinedFileRequests) {
  int fd = open_client();
  send_all(fd,
           "GET /big.bin HTTP/1.1\r\n\r\nGET /hello.txt HTTP/1.1\r\nRange: bytes=1-2\r\n\r\n"
           "GET /sub/ HTTP/1.1\r\n\r\nGET /sub/c.json HTTP/1.1\r\n\r\n");
  vt::HttpResponse a = read_response(fd, false, 20000), b = read_response(fd),
                   c = read_response(fd), d = read_response(fd);
  EXPECT_TRUE(a.body == big);
  EXPECT_EQ(b.body, hello.substr(1, 2));
  EXPECT_NE(c.body.find("Index of /sub/"), std::string::npos);
  EXPECT_EQ(d.body, "{\"c\":1}");
  EXPECT_EQ(requests, 4);
}

// Under the server settings a file asked for again in the same cycle is
// answered from the first request's read: a removal behind the library's
// back is seen from the next cycle on, one through cx_fs_posix at once.
TEST_P(SharedReads, WithinOneCycle) {
  const char *again = "GET /hello.txt HTTP/1.1\r\n\r\n";
  std::vector<vt::HttpResponse> r = pipelined({again, "GET /rewrite HTTP/1.1\r\n\r\n", again});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].body, hello);
  EXPECT_EQ(r[1].status, 200);
  EXPECT_EQ(r[2].body, "rewritten");

  r = pipelined({again, "GET /unlink HTTP/1.1\r\n\r\n", again});
  EXPECT_EQ(r[0].body, "rewritten");
  EXPECT_EQ(r[1].status, 200);
  // The device defaults answer the third request in a later cycle (the
  // first body leaves from the open file first).
  if (GetParam()) {
    EXPECT_EQ(r[2].status, 200);
    EXPECT_EQ(r[2].body, "rewritten");
  } else {
    EXPECT_EQ(r[2].status, 404);
  }
  EXPECT_EQ(get("/hello.txt").status, 404);
}

// A shared read answers every kind of request for the file as a read of
// its own would: the same status, head and body as without sharing.
TEST_P(SharedReads, AnswersAsAReadOfItsOwn) {
  std::string etag = get("/hello.txt").header("Etag");
  ASSERT_FALSE(etag.empty());
  const std::string cases[] = {
      "GET /hello.txt HTTP/1.1\r\n\r\n",
      "GET /hello.txt HTTP/1.1\r\nRange: bytes=3-9\r\n\r\n",
      "GET /hello.txt HTTP/1.1\r\nRange: bytes=90-\r\n\r\n",
      "GET /hello.txt HTTP/1.1\r\nRange: bytes=100-\r\n\r\n",
      "GET /hello.txt HTTP/1.1\r\nIf-None-Match: " + etag + "\r\n\r\n",
      "GET /sub/ HTTP/1.1\r\n\r\n",
      "GET /nothing.txt HTTP/1.1\r\n\r\n",
      "HEAD /hello.txt HTTP/1.1\r\n\r\n",
  };
  for (const std::string &req : cases) {
    SCOPED_TRACE(req);
    mgr.share_file_reads = false;
    vt::HttpResponse alone = pipelined({req})[0];
    mgr.share_file_reads = GetParam();
    std::vector<vt::HttpResponse> r = pipelined({"GET /hello.txt HTTP/1.1\r\n\r\n", req});
    ASSERT_TRUE(alone.complete && r[1].complete);
    EXPECT_EQ(r[1].head, alone.head);
    EXPECT_TRUE(r[1].body == alone.body);
    EXPECT_EQ(r[1].closed, alone.closed);
  }
}

// How a body leaves: by the kernel, straight from the file, where the
// server settings allow it (POSIX file system, no TLS, no hex dump); else
// through the send buffer in steps of file_step. The user's handler sees
// every byte as written either way.
TEST_F(ServerBodies, ByTheKernelOrInSteps) {
  struct {
    const char *what;
    bool sendfile, hexdump;
    size_t step;
    size_t most_buffer;  // largest send buffer capacity allowed
    long least_write;    // the largest write must be at least this
  } cases[] = {
      // A write larger than the send buffer ever was came from the file.
      {"by the kernel", true, false, 64 * 1024, 2 * CX_IO_SIZE, 2 * CX_IO_SIZE + 1},
      {"hex-dumped: through the buffer", true, true, 64 * 1024, 128 * 1024, 32 * 1024},
      {"64 KiB steps", false, false, 64 * 1024, 128 * 1024, 32 * 1024},
      {"default steps", false, false, CX_IO_SIZE, 2 * CX_IO_SIZE, 1},
  };
  vt::LogCapture quiet("0");  // the hex dump goes nowhere
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.what);
    mgr.use_sendfile = tc.sendfile;
    mgr.file_step = tc.step;
    lsn->is_hexdumping = tc.hexdump;
    int fd = vt::connect_loopback(port);
    ASSERT_GE(fd, 0);
    written = largest_write = 0;
    send_all(fd, "GET /big.bin HTTP/1.1\r\n\r\nGET /big.bin HTTP/1.1\r\nRange: bytes=5-99999\r\n\r\n");
    size_t most = 0;
    auto watch = [&] {
      if (accepted != nullptr && accepted->send.size > most) most = accepted->send.size;
    };
    vt::HttpResponse r = read_response(fd, false, 20000, watch);
    vt::HttpResponse part = read_response(fd, false, 20000, watch);
    ASSERT_TRUE(r.complete && part.complete);
    EXPECT_TRUE(r.body == big);
    EXPECT_EQ(part.header("Content-Range"), "bytes 5-99999/" + std::to_string(big.size()));
    EXPECT_TRUE(part.body == big.substr(5, 99995));
    EXPECT_EQ(written, (long) (r.head.size() + big.size() + part.head.size() + 99995));
    EXPECT_LE(most, tc.most_buffer);
    EXPECT_GE(largest_write, tc.least_write);
    EXPECT_LE(largest_write, tc.sendfile && !tc.hexdump ? (long) big.size() : (long) most);
    // The connection serves its next request.
    send_all(fd, "GET /sub/c.json HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_response(fd).body, "{\"c\":1}");
    ::close(fd);
    ASSERT_TRUE(vt::poll_until(&mgr, [&] { return accepted == nullptr; }));
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, HttpStatic, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &p) {
                           return std::string(p.param ? "server" : "device");
                         });
INSTANTIATE_TEST_SUITE_P(Settings, SharedReads, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &p) {
                           return std::string(p.param ? "server" : "device");
                         });

}  // namespace
