// HTTP head parsing and the helpers built on it: header, cookie, query and
// form lookups, percent coding, credentials, the Basic header writer,
// multipart bodies, URI globs and status codes.
#include "cases.h"
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "cx.h"

namespace {

constexpr size_t kUnknown = (size_t)-1;

std::string S(cx_str s) { return s.ptr == nullptr ? std::string() : std::string(s.ptr, s.len); }

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ParseCase {
  const char *what;
  std::string in;
  int result;
  const char *method, *uri, *query, *proto;
  size_t body_len;
  Headers headers;
};

std::string many_headers(int n) {
  std::string s = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < n; i++) s += "H" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
  return s + "\r\n";
}

Headers numbered(int n) {
  Headers h;
  for (int i = 0; i < n; i++) h.push_back({"H" + std::to_string(i), std::to_string(i)});
  return h;
}

void HttpParse_Heads() {
  const std::vector<ParseCase> cases = {
      {"minimal request", "GET / HTTP/1.1\r\n\r\n", 18, "GET", "/", "", "HTTP/1.1", 0, {}},
      {"incomplete", "GET / HTTP/1.1\r\n\r", 0, "", "", "", "", 0, {}},
      {"bare LF and a query",
       "GET /a?x=1&y=2 HTTP/1.0\nHost: h\n\n",
       33,
       "GET",
       "/a",
       "x=1&y=2",
       "HTTP/1.0",
       0,
       {{"Host", "h"}}},
      {"body bytes are not checked",
       std::string("GET / HTTP/1.1\r\n\r\n\x01\x00", 20),
       18,
       "GET",
       "/",
       "",
       "HTTP/1.1",
       0,
       {}},
      {"POST without length",
       "POST /p HTTP/1.1\r\n\r\n",
       20,
       "POST",
       "/p",
       "",
       "HTTP/1.1",
       kUnknown,
       {}},
      {"lower-case put", "put /p HTTP/1.1\r\n\r\n", 19, "put", "/p", "", "HTTP/1.1", kUnknown, {}},
      {"POST with length",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
       38,
       "POST",
       "/",
       "",
       "HTTP/1.1",
       5,
       {{"Content-Length", "5"}}},
      {"length -1 is unknown",
       "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
       39,
       "POST",
       "/",
       "",
       "HTTP/1.1",
       kUnknown,
       {{"Content-Length", "-1"}}},
      {"no length, no body for other methods",
       "DELETE /x HTTP/1.1\r\n\r\n",
       22,
       "DELETE",
       "/x",
       "",
       "HTTP/1.1",
       0,
       {}},
      {"response 204",
       "HTTP/1.1 204 No Content\r\n\r\n",
       27,
       "HTTP/1.1",
       "204",
       "",
       "No Content",
       0,
       {}},
      {"response 204 without reason", "HTTP/1.1 204\r\n\r\n", 16, "HTTP/1.1", "204", "", "", 0, {}},
      {"response 200 runs to close",
       "HTTP/1.1 200 OK\r\n\r\n",
       19,
       "HTTP/1.1",
       "200",
       "",
       "OK",
       kUnknown,
       {}},
      {"value trimmed both sides",
       "GET / HTTP/1.1\r\nX-A:   v   \r\n\r\n",
       31,
       "GET",
       "/",
       "",
       "HTTP/1.1",
       0,
       {{"X-A", "v"}}},
      {"header without colon",
       "GET / HTTP/1.1\r\nflag\r\nB: 2\r\n\r\n",
       30,
       "GET",
       "/",
       "",
       "HTTP/1.1",
       0,
       {{"flag", ""}, {"B", "2"}}},
      // A line with neither ':', space nor CR leaves its slot empty, which
      // ends the list: B is not found afterwards.
      {"skipped line hides later headers",
       "GET / HTTP/1.1\nA: 1\nbogus\nB: 2\n\n",
       32,
       "GET",
       "/",
       "",
       "HTTP/1.1",
       0,
       {{"A", "1"}}},
      {"40 of 41 headers kept", many_headers(41), (int)many_headers(41).size(), "GET", "/", "",
       "HTTP/1.1", 0, numbered(40)},
      {"tab in a header", "GET / HTTP/1.1\r\nA:\tb\r\n\r\n", -1, "", "", "", "", 0, {}},
      {"NUL in the start line",
       std::string("GET /\0 HTTP/1.1\r\n\r\n", 19),
       -1,
       "",
       "",
       "",
       "",
       0,
       {}},
      {"escape byte", "GET / HTTP/1.1\r\nA: \x1b[0m\r\n\r\n", -1, "", "", "", "", 0, {}},
      {"missing URI", "GET\r\n\r\n", -1, "", "", "", "", 0, {}},
      {"missing method", " / HTTP/1.1\r\n\r\n", -1, "", "", "", "", 0, {}},
      {"negative length",
       "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
       -1,
       "",
       "",
       "",
       "",
       0,
       {}},
      // Framing a proxy in front could read otherwise is malformed.
      {"length overflows", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551621\r\n\r\n", -1,
       "", "", "", "", 0, {}},
      {"length of 19 digits", "POST / HTTP/1.1\r\nContent-Length: 1000000000000000000\r\n\r\n", -1,
       "", "", "", "", 0, {}},
      {"length with a sign", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", -1, "", "", "", "", 0, {}},
      {"length with an exponent", "POST / HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n", -1, "", "", "", "",
       0, {}},
      {"length list", "POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", -1, "", "", "", "", 0, {}},
      {"empty length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", -1, "", "", "", "", 0, {}},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 50\r\n\r\n", -1, "",
       "", "", "", 0, {}},
      {"coding other than chunked",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 5\r\n\r\n", -1, "",
       "", "", "", 0, {}},
      {"two codings",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", -1,
       "", "", "", "", 0, {}},
      {"length hidden behind a skipped line",
       "POST / HTTP/1.1\nA: 1\nbogus\nContent-Length: 5\n\n", -1, "", "", "", "", 0, {}},
      {"the same length twice, with leading zeros",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 005\r\n\r\n",
       59,
       "POST",
       "/",
       "",
       "HTTP/1.1",
       5,
       {{"Content-Length", "5"}, {"Content-Length", "005"}}},
  };
  for (const ParseCase &tc : cases) {
    CASE_TRACE(tc.what);
    cx_http_message hm;
    memset(&hm, 0x5a, sizeof(hm));
    int n = cx_http_parse(tc.in.data(), tc.in.size(), &hm);
    CASE_EQ(n, tc.result);
    if (n <= 0) {
      if (n == 0) {
        CASE_EQ(hm.method.len + hm.uri.len + hm.headers[0].name.len, 0u);
      }
      continue;
    }
    CASE_EQ(S(hm.method), tc.method);
    CASE_EQ(S(hm.uri), tc.uri);
    CASE_EQ(S(hm.query), tc.query);
    CASE_EQ(S(hm.proto), tc.proto);
    CASE_EQ(hm.head.ptr, tc.in.data());
    CASE_EQ(hm.head.len, (size_t)n);
    CASE_EQ(hm.body.ptr, tc.in.data() + n);
    CASE_EQ(hm.chunk.ptr, hm.body.ptr);
    CASE_EQ(hm.chunk.len, 0u);
    CASE_EQ(hm.body.len, tc.body_len);
    CASE_EQ(hm.message.len, tc.body_len == kUnknown ? kUnknown : n + tc.body_len);
    Headers got;
    for (const cx_http_header &h : hm.headers) {
      if (h.name.len == 0) break;
      got.push_back({S(h.name), S(h.value)});
    }
    CASE_EQ(got, tc.headers);
    if (tc.query[0] == '\0') {
      CASE_EQ(hm.query.ptr, nullptr);
    }
  }
}

void HttpParse_HeadLength() {
  struct {
    std::string in;
    int len;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 18},
      {"GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", 18},
      {"GET\r\n\r\n", 7},  // no URI, but a complete head
      {"\n\n", 2},
      {"\r\n\r\n", 0},  // CR LF CR LF ends a head only after index 3
      {"GET / HTTP/1.1\r\n", 0},
      {"", 0},
      {"GET / HTTP/1.1\r\nA: \x7f\x80\xff\r\n\r\n", 26},
      {"GET / HTTP/1.1\r\nA: \x1f", -1},  // refused before the head is complete
      {std::string("GET /\0", 6), -1},
  };
  for (const auto &tc : cases) {
    CASE_EQ(cx_http_get_request_len((const unsigned char *)tc.in.data(), tc.in.size()), tc.len, vc::show(tc.in));
  }
}

void HttpParse_HeaderLookup() {
  std::string in = many_headers(41);
  cx_http_message hm;
  if (!CASE_TRUE(cx_http_parse(in.data(), in.size(), &hm) > 0)) return;
  if (!CASE_TRUE(cx_http_get_header(&hm, "h39") != nullptr)) return;  // any case
  CASE_EQ(S(*cx_http_get_header(&hm, "h39")), "39");
  CASE_EQ(cx_http_get_header(&hm, "H40"), nullptr);  // the 41st was dropped
  CASE_EQ(cx_http_get_header(&hm, "H3"), cx_http_get_header(&hm, "h3"));
  CASE_EQ(cx_http_get_header(&hm, "H"), nullptr);  // exact length

  std::string hidden = "GET / HTTP/1.1\nA: 1\nbogus\nB: 2\n\n";
  if (!CASE_TRUE(cx_http_parse(hidden.data(), hidden.size(), &hm) > 0)) return;
  CASE_TRUE(cx_http_get_header(&hm, "A") != nullptr);
  CASE_EQ(cx_http_get_header(&hm, "B"), nullptr);

  std::string twice = "GET / HTTP/1.1\r\nX: first\r\nx: second\r\n\r\n";
  if (!CASE_TRUE(cx_http_parse(twice.data(), twice.size(), &hm) > 0)) return;
  CASE_EQ(S(*cx_http_get_header(&hm, "X")), "first");
}

void HttpParse_StatusAndUriMatch() {
  struct {
    const char *head;
    int status;
  } responses[] = {{"HTTP/1.1 204 No Content\r\n\r\n", 204},
                   {"HTTP/1.0 200 OK\r\n\r\n", 200},
                   {"HTTP/1.1 404\r\n\r\n", 404}};
  for (const auto &r : responses) {
    cx_http_message hm;
    if (!CASE_TRUE(cx_http_parse(r.head, strlen(r.head), &hm) > 0, vc::show(r.head))) return;
    CASE_EQ(cx_http_status(&hm), r.status, vc::show(r.head));
  }
  cx_http_message empty;
  memset(&empty, 0, sizeof(empty));
  CASE_EQ(cx_http_status(&empty), 0);

  std::string req = "GET /api/dev?x=/y HTTP/1.1\r\n\r\n";
  cx_http_message hm;
  if (!CASE_TRUE(cx_http_parse(req.data(), req.size(), &hm) > 0)) return;
  struct {
    const char *glob;
    bool match;
  } globs[] = {{"/api/*", true}, {"/api/dev", true}, {"/api", false},         {"/*", false},
               {"#", true},      {"/api/?ev", true}, {"/api/dev?x=/y", false}};
  for (const auto &g : globs) CASE_EQ(cx_http_match_uri(&hm, g.glob), g.match, vc::show(g.glob));
}

void HttpVars_HeaderVariables() {
  struct {
    const char *text, *name, *value;  // value null: absent
  } cases[] = {
      {"a=1; access_token=xyz; b=2", "access_token", "xyz"},
      {"a=1; access_token=\"x y\"; b=2", "access_token", "x y"},
      {"a=1,b=22", "b", "22"},
      {"form-data; name=\"f\"; filename=\"a b.txt\"", "filename", "a b.txt"},
      {"form-data; name=\"f\"; filename=\"a b.txt\"", "name", "f"},
      {"form-data; filename=\"x.txt\"", "name", "x.txt"},  // no word boundary
      {"k=\"unclosed", "k", "\"unclosed"},
      {"a=12", "a", "12"},
      {"a=1", "a", nullptr},   // two bytes must follow the '='
      {"A=12", "a", nullptr},  // case matters here
      {"a=12", "", nullptr},
  };
  for (const auto &tc : cases) {
    cx_str v = cx_http_get_header_var(cx_str_s(tc.text), cx_str_s(tc.name));
    if (tc.value == nullptr) {
      CASE_EQ(v.ptr, nullptr, vc::show(tc.text) + " / " + vc::show(tc.name));
      CASE_EQ(v.len, 0u);
    } else {
      CASE_EQ(S(v), tc.value, vc::show(tc.text) + " / " + vc::show(tc.name));
    }
  }
}

void HttpVars_QueryAndFormVariables() {
  struct {
    const char *buf, *name;
    int result;
    const char *value;
  } cases[] = {
      {"a=1&b=%41%42", "B", 2, "AB"}, {"a=1&b=%41%42", "a", 1, "1"}, {"x=a+b%2Bc", "x", 5, "a b+c"},
      {"a=%4", "a", -3, nullptr},     {"a=%zz", "a", -3, nullptr},   {"a=1", "b", -4, "untouched"},
      {"ab=1", "a", -4, "untouched"}, {"a=&b=2", "a", 0, ""},        {"", "a", -1, ""},
  };
  for (const auto &tc : cases) {
    char dst[32] = "untouched";
    cx_str buf = cx_str_s(tc.buf);
    CASE_EQ(cx_http_get_var(&buf, tc.name, dst, sizeof(dst)), tc.result, vc::show(tc.buf));
    if (tc.value != nullptr) {
      CASE_EQ(dst, tc.value, vc::show(tc.buf));
    }
  }
  cx_str buf = cx_str_s("a=1");
  char dst[4];
  CASE_EQ(cx_http_get_var(&buf, "a", nullptr, 4), -2);
  CASE_EQ(cx_http_get_var(&buf, "a", dst, 0), -2);
  CASE_EQ(cx_http_get_var(&buf, nullptr, dst, sizeof(dst)), -1);
  CASE_EQ(dst, "");
  // A value longer than the destination does not decode.
  cx_str longer = cx_str_s("a=12345");
  CASE_EQ(cx_http_get_var(&longer, "a", dst, sizeof(dst)), -3);
  CASE_EQ(S(cx_http_var(cx_str_s("x=1&Y=%20"), cx_str_s("y"))), "%20");
  CASE_EQ(cx_http_var(cx_str_s("x=1"), cx_str_s("y")).ptr, nullptr);
}

void HttpVars_PercentDecoding() {
  struct {
    const char *src;
    int form;
    size_t dst_size;
    int result;
    const char *out;
  } cases[] = {
      {"a+b", 1, 16, 3, "a b"},     {"a+b", 0, 16, 3, "a+b"},    {"%41%4a%4A", 0, 16, 3, "AJJ"},
      {"%2e%2E/", 0, 16, 3, "../"}, {"50%", 0, 16, -1, nullptr}, {"%4", 0, 16, -1, nullptr},
      {"%g0", 0, 16, -1, nullptr},  {"abcdef", 0, 4, -1, "abc"},  // cut, terminated prefix
      {"abc", 0, 4, 3, "abc"},      {"", 0, 1, 0, ""},
  };
  for (const auto &tc : cases) {
    char dst[16];
    memset(dst, 'X', sizeof(dst));
    CASE_EQ(cx_url_decode(tc.src, strlen(tc.src), dst, tc.dst_size, tc.form), tc.result, vc::show(tc.src));
    if (tc.out != nullptr) {
      CASE_EQ(dst, tc.out, vc::show(tc.src));
    }
  }
  char nul[8];
  CASE_EQ(cx_url_decode("a%00b", 5, nul, sizeof(nul), 0), 3);
  CASE_EQ(std::string(nul, 3), std::string("a\0b", 3));
}

void HttpVars_PercentEncoding() {
  struct {
    std::string src;
    size_t dst_size;
    size_t result;
    const char *out;
  } cases[] = {
      {"a b", 16, 5, "a%20b"},
      {"a b", 4, 0, nullptr},
      {"AZaz09-._~", 16, 10, "AZaz09-._~"},
      {"/?&=\xff", 32, 15, "%2f%3f%26%3d%ff"},
      {std::string("\0", 1), 8, 3, "%00"},
      {"abcd", 8, 4, "abcd"},
      {"abcde", 8, 0, nullptr},  // output + 4 must stay below the size
  };
  for (const auto &tc : cases) {
    char dst[32];
    memset(dst, 0, sizeof(dst));
    CASE_EQ(cx_url_encode(tc.src.data(), tc.src.size(), dst, tc.dst_size), tc.result, vc::show(tc.src));
    if (tc.out != nullptr) {
      CASE_EQ(dst, tc.out);
    }
  }
}

std::string b64(const std::string &s) {
  std::vector<char> out(s.size() * 4 / 3 + 8);
  int n = cx_base64_encode((const unsigned char *)s.data(), (int)s.size(), out.data());
  return std::string(out.data(), (size_t)n);
}

void HttpCreds_SourcesInOrder() {
  struct {
    std::string head;
    const char *user, *pass;
  } cases[] = {
      {"Authorization: Basic " + b64("joe:s3cr:t") + "\r\n", "joe", "s3cr:t"},
      {"Authorization: Basic " + b64("nocolon") + "\r\n", "", ""},
      {"Authorization: Basic !!!!\r\n", "", ""},
      {"Authorization: Bearer tok123\r\nCookie: access_token=other\r\n", "", "tok123"},
      {"Authorization: basic " + b64("a:b") + "\r\nCookie: access_token=ck\r\n", "", "ck"},
      {"Cookie: a=1; access_token=abc; b=2\r\n", "", "abc"},
      {"Cookie: a=1; access_token=\"q q\"; b=2\r\n", "", "q q"},
      {"Cookie: a=1\r\n", "", ""},  // a cookie without a token stops the search
      {"", "", "fromquery"},
  };
  for (const auto &tc : cases) {
    std::string req = "GET /x?access_token=fromquery HTTP/1.1\r\n" + tc.head + "\r\n";
    cx_http_message hm;
    if (!CASE_TRUE(cx_http_parse(req.data(), req.size(), &hm) > 0)) return;
    char user[16] = "junk", pass[16] = "junk";
    cx_http_creds(&hm, user, sizeof(user), pass, sizeof(pass));
    CASE_EQ(user, tc.user, vc::show(tc.head));
    CASE_EQ(pass, tc.pass, vc::show(tc.head));
  }
}

void HttpCreds_QueryTokenThatDoesNotDecodeIsNone() {
  for (const char *query : {"access_token=t%2", "access_token=ab%zz", "access_token=0123456789abcdefXYZ"}) {
    std::string req = std::string("GET /x?") + query + " HTTP/1.1\r\n\r\n";
    cx_http_message hm;
    if (!CASE_TRUE(cx_http_parse(req.data(), req.size(), &hm) > 0)) return;
    char user[16] = "junk", pass[16];
    memset(pass, 'j', sizeof(pass));
    cx_http_creds(&hm, user, sizeof(user), pass, sizeof(pass));
    CASE_EQ(user, "", vc::show(query));
    CASE_EQ(pass, "", vc::show(query));
  }
}

void HttpCreds_LongBasicCredentialIsCutSafely() {
  // 2 + 598 bytes decode to far more than the 256-byte scratch buffer.
  std::string cred = "u:" + std::string(598, 'p');
  std::string req = "GET / HTTP/1.1\r\nAuthorization: Basic " + b64(cred) + "\r\n\r\n";
  cx_http_message hm;
  if (!CASE_TRUE(cx_http_parse(req.data(), req.size(), &hm) > 0)) return;
  std::vector<char> user(1000, 'x'), pass(1000, 'x');
  cx_http_creds(&hm, user.data(), user.size(), pass.data(), pass.size());
  CASE_EQ(user.data(), "u");
  CASE_EQ(std::string(pass.data()), std::string(253, 'p'));  // 255 bytes decoded in all

  char small[4];
  cx_http_creds(&hm, small, sizeof(small), small, sizeof(small));
  CASE_EQ(small, "ppp");
}

void HttpCreds_BasicHeaderWriter() {
  struct {
    const char *user, *pass, *line;
  } cases[] = {
      {"user", "pass", "Authorization: Basic dXNlcjpwYXNz\r\n"},
      {"user", "", "Authorization: Basic dXNlcg==\r\n"},
      {"user", nullptr, "Authorization: Basic dXNlcg==\r\n"},
      {nullptr, "pw", "Authorization: Basic OnB3\r\n"},
      {nullptr, nullptr, "Authorization: Basic \r\n"},
  };
  for (const auto &tc : cases) {
    cx_connection c;
    memset(&c, 0, sizeof(c));
    cx_iobuf_add(&c.send, 0, "GET / HTTP/1.1\r\n", 16, 64);  // text already queued
    cx_http_bauth(&c, tc.user, tc.pass);
    CASE_EQ(std::string((char *)c.send.buf, c.send.len), std::string("GET / HTTP/1.1\r\n") + tc.line);
    cx_iobuf_free(&c.send);
  }
  // Long names fit: the buffer grows first.
  cx_connection c;
  memset(&c, 0, sizeof(c));
  std::string u(3000, 'a');
  cx_http_bauth(&c, u.c_str(), "b");
  CASE_EQ(std::string((char *)c.send.buf, c.send.len), "Authorization: Basic " + b64(u + ":b") + "\r\n");
  cx_iobuf_free(&c.send);
}

std::string form_body(const std::string &boundary) {
  return "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"title\"\r\n\r\n" +
         "hello\r\n" + "--" + boundary + "\r\n" +
         "content-disposition: form-data; name=\"f\"; filename=\"a b.bin\"\r\n" +
         "Content-Type: application/octet-stream\r\n\r\n" + std::string("x\r\ny\0z", 6) + "\r\n" +
         "--" + boundary + "--\r\n";
}

void HttpMultipart_PartsInOrder() {
  std::string body = form_body("XyZ");
  cx_str s = cx_str_n(body.data(), body.size());
  cx_http_part part;
  size_t ofs = cx_http_next_multipart(s, 0, &part);
  if (!CASE_TRUE(ofs > 0u)) return;
  CASE_EQ(S(part.name), "title");
  CASE_EQ(part.filename.ptr, nullptr);
  CASE_EQ(S(part.body), "hello");
  CASE_EQ(body.compare(ofs, 5, "--XyZ"), 0);

  size_t ofs2 = cx_http_next_multipart(s, ofs, &part);
  if (!CASE_TRUE(ofs2 > ofs)) return;
  CASE_EQ(S(part.name), "f");
  CASE_EQ(S(part.filename), "a b.bin");
  CASE_EQ(S(part.body), std::string("x\r\ny\0z", 6));
  CASE_EQ(cx_http_next_multipart(s, ofs2, &part), 0u);
  CASE_EQ(part.body.ptr, nullptr);
  CASE_EQ(cx_http_next_multipart(s, 0, nullptr), ofs);  // the part is optional
}

void HttpMultipart_IncompleteBodiesGiveNoPart() {
  std::string body = form_body("XyZ");
  size_t second = body.find("--XyZ\r\ncontent");
  // Cut at every length: no part may be reported past the cut, and only
  // complete parts are reported at all.
  for (size_t len = 0; len <= body.size(); len++) {
    cx_str s = cx_str_n(body.data(), len);
    cx_http_part part;
    size_t ofs = cx_http_next_multipart(s, 0, &part);
    // The search for the end boundary needs four bytes beyond it.
    CASE_EQ(ofs != 0, len >= second + 8, vc::show(len));
    if (ofs == 0) continue;
    CASE_EQ(ofs, second);
    CASE_TRUE((size_t)(part.body.ptr + part.body.len - body.data()) <= len);
    size_t next = cx_http_next_multipart(s, ofs, &part);
    if (next != 0) {
      CASE_TRUE(next + 5 <= len);
      CASE_EQ(S(part.body), std::string("x\r\ny\0z", 6));
    }
  }
  CASE_EQ(cx_http_next_multipart(cx_str_s("--b\r\nno end"), 0, nullptr), 0u);
  CASE_EQ(cx_http_next_multipart(cx_str_s("--b"), 100, nullptr), 0u);
}

}  // namespace

VC_GROUP(http_parse_cases,
         {"HttpParse", "Heads", HttpParse_Heads},
         {"HttpParse", "HeadLength", HttpParse_HeadLength},
         {"HttpParse", "HeaderLookup", HttpParse_HeaderLookup},
         {"HttpParse", "StatusAndUriMatch", HttpParse_StatusAndUriMatch},
         {"HttpVars", "HeaderVariables", HttpVars_HeaderVariables},
         {"HttpVars", "QueryAndFormVariables", HttpVars_QueryAndFormVariables},
         {"HttpVars", "PercentDecoding", HttpVars_PercentDecoding},
         {"HttpVars", "PercentEncoding", HttpVars_PercentEncoding},
         {"HttpCreds", "SourcesInOrder", HttpCreds_SourcesInOrder},
         {"HttpCreds", "QueryTokenThatDoesNotDecodeIsNone", HttpCreds_QueryTokenThatDoesNotDecodeIsNone},
         {"HttpCreds", "LongBasicCredentialIsCutSafely", HttpCreds_LongBasicCredentialIsCutSafely},
         {"HttpCreds", "BasicHeaderWriter", HttpCreds_BasicHeaderWriter},
         {"HttpMultipart", "PartsInOrder", HttpMultipart_PartsInOrder},
         {"HttpMultipart", "IncompleteBodiesGiveNoPart", HttpMultipart_IncompleteBodiesGiveNoPart});
