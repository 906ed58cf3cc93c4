// An HTTP server on loopback for tests, driven from the test thread, and a
// plain-socket client that reads responses while the server polls.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cx.h"
#include "net_loop.h"
#include "testutil.h"

namespace vt {

inline std::string lower(std::string s) {
  for (char &ch : s) ch = (char)tolower((unsigned char)ch);
  return s;
}

struct HttpResponse {
  bool complete = false;  // a whole response arrived (or the peer closed)
  bool closed = false;    // the server closed the connection
  int status = 0;
  std::string status_line, head, body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string header(const std::string &name) const {
    auto it = headers.find(lower(name));
    return it == headers.end() ? "" : it->second;
  }
  bool has(const std::string &name) const { return headers.count(lower(name)) > 0; }
};

// n letters of a fixed pseudo-random sequence: a piece served from the
// wrong offset does not match.
inline std::string pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 1;
  for (char &ch : s) {
    x = x * 1103515245u + 12345u;
    ch = (char)('a' + (x >> 16) % 26);
  }
  return s;
}

// A blocking TCP socket connected to 127.0.0.1:port, or -1.
inline int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons((uint16_t)port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, (sockaddr *)&sin, sizeof(sin)) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// gzip data of s with "stored" (uncompressed) deflate blocks: a valid
// .gz file that needs no compressor.
inline std::string gzip_stored(const std::string &s) {
  auto le = [](std::string &out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++) out += (char)((v >> (8 * i)) & 0xff);
  };
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  size_t pos = 0;
  do {
    size_t n = s.size() - pos < 65535 ? s.size() - pos : 65535;
    out += (char)(pos + n == s.size() ? 1 : 0);
    le(out, (uint32_t)n, 2);
    le(out, (uint32_t)(~n & 0xffff), 2);
    out.append(s, pos, n);
    pos += n;
  } while (pos < s.size());
  le(out, cx_crc32(0, s.data(), s.size()), 4);
  le(out, (uint32_t)s.size(), 4);
  return out;
}

class HttpServerTest : public ::testing::Test {
 protected:
  // server_settings: as cx_mgr_server_settings sets them, else the device
  // defaults.
  explicit HttpServerTest(bool server_settings = false) {
    cx_mgr_init(&mgr);
    if (server_settings) cx_mgr_server_settings(&mgr);
    lsn = cx_http_listen(&mgr, "http://127.0.0.1:0", handler, this);
    if (lsn != nullptr) port = cx_ntohs(lsn->loc.port);
    memset(&opts, 0, sizeof(opts));
  }
  ~HttpServerTest() override {
    for (int fd : fds_) ::close(fd);
    cx_mgr_free(&mgr);
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }

  // The server's answer to one request: serve_dir with opts, unless a
  // test installs its own route.
  virtual void on_request(cx_connection *c, cx_http_message *hm) {
    cx_http_serve_dir(c, hm, &opts);
  }

  static void handler(cx_connection *c, int ev, void *ev_data, void *fn_data) {
    HttpServerTest *t = static_cast<HttpServerTest *>(fn_data);
    if (ev == CX_EV_ACCEPT) t->accepted = c, t->accepts++;
    if (ev == CX_EV_WRITE) {
      long n = *static_cast<long *>(ev_data);
      t->written += n;
      if (n > t->largest_write) t->largest_write = n;
      if (c->send.size > t->largest_send) t->largest_send = c->send.size;
    }
    if (ev == CX_EV_CLOSE && c == t->accepted) t->accepted = nullptr;
    if (ev == CX_EV_HTTP_MSG) {
      t->requests++;
      t->on_request(c, static_cast<cx_http_message *>(ev_data));
    }
  }

  // A blocking loopback client socket; the listener's backlog holds it
  // until the server accepts.
  int open_client() {
    int fd = connect_loopback(port);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }
  void send_all(int fd, const std::string &s) {
    EXPECT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size());
  }

  // Reads one response from fd, polling the server meanwhile. With
  // no_body (HEAD) the head alone completes it. Bytes beyond the response
  // stay in pending_ for the next call on the same socket.
  HttpResponse read_response(int fd, bool no_body = false, int timeout_ms = 5000,
                             std::function<void()> each_cycle = nullptr) {
    HttpResponse r;
    std::string &buf = pending_[fd];
    bool closed = false;
    poll_until(
        &mgr,
        [&] {
          if (each_cycle) each_cycle();
          char tmp[65536];
          ssize_t n;
          while ((n = recv(fd, tmp, sizeof(tmp), MSG_DONTWAIT)) > 0) buf.append(tmp, (size_t)n);
          if (n == 0) closed = true;
          size_t he = buf.find("\r\n\r\n");
          if (he == std::string::npos) return closed;
          std::string head = buf.substr(0, he + 4);
          std::string cl = "";
          std::map<std::string, std::string> hs = parse_headers(head);
          if (hs.count("content-length")) cl = hs["content-length"];
          if (no_body) return true;
          if (!cl.empty()) return buf.size() >= he + 4 + std::stoul(cl) || closed;
          return closed;
        },
        timeout_ms, 1);
    r.closed = closed;
    size_t he = buf.find("\r\n\r\n");
    if (he == std::string::npos) return r;
    r.head = buf.substr(0, he + 4);
    r.headers = parse_headers(r.head);
    r.status_line = r.head.substr(0, r.head.find("\r\n"));
    r.status = atoi(r.status_line.c_str() + 9);
    size_t len = buf.size() - (he + 4);
    if (!no_body && r.headers.count("content-length")) {
      size_t cl = std::stoul(r.headers["content-length"]);
      r.complete = len >= cl;
      if (len > cl) len = cl;
    } else {
      r.complete = no_body || closed;
      if (no_body) len = 0;
    }
    r.body = buf.substr(he + 4, len);
    buf.erase(0, he + 4 + len);
    return r;
  }

  // One request on a fresh connection.
  HttpResponse get(const std::string &uri, const std::string &extra = "",
                   const std::string &method = "GET") {
    int fd = open_client();
    send_all(fd, method + " " + uri + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n");
    return read_response(fd, method == "HEAD");
  }

  // Waits until the server closed the client's connection.
  bool server_closed(int fd, int timeout_ms = 3000) {
    return poll_until(
        &mgr,
        [&] {
          char tmp[256];
          ssize_t n = recv(fd, tmp, sizeof(tmp), MSG_DONTWAIT);
          return n == 0;
        },
        timeout_ms, 1);
  }

  static std::map<std::string, std::string> parse_headers(const std::string &head) {
    std::map<std::string, std::string> hs;
    size_t p = head.find("\r\n");
    while (p != std::string::npos && p + 2 < head.size()) {
      size_t e = head.find("\r\n", p + 2);
      std::string line = head.substr(p + 2, e - p - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        size_t v = line.find_first_not_of(' ', colon + 1);
        std::string value = v == std::string::npos ? "" : line.substr(v);
        while (!value.empty() && value.back() == ' ') value.pop_back();
        hs[lower(line.substr(0, colon))] = value;
      }
      p = e;
    }
    return hs;
  }

  cx_mgr mgr;
  cx_connection *lsn = nullptr;
  cx_connection *accepted = nullptr;  // the latest accepted connection, while open
  size_t largest_send = 0;  // the largest send buffer a write was made from
  int port = 0;
  int requests = 0;
  int accepts = 0;
  long written = 0;        // bytes the server's connections reported as sent
  long largest_write = 0;  // in one CX_EV_WRITE
  cx_http_serve_opts opts;

 private:
  std::vector<int> fds_;
  std::map<int, std::string> pending_;
};

}  // namespace vt
