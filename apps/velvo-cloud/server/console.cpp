/*
 * Answers the console's HTTP requests and keeps its open WebSockets up to date. on_request()
 * claims the page and socket paths, checks the Host header, then hands over to serve_asset() or
 * upgrade(). A socket that passes the origin and token checks is entered in sockets_ and gets a
 * hello with the whole device list. After that on_event() and tick() send frames through push(),
 * while push_changes() compares the records with the fingerprints in pushed_, which the sockets
 * share.
 */
#include "console.h"

#include <stdio.h>

#include <vector>

#include "json_util.h"
#include "note.h"
#include "operator_api.h"
#include "secrets.h"
#include "tarn.h"
#include "visible.h"

namespace cloud {
namespace {

constexpr char kPackedDir[] = "/console";  // where the build packs the page
constexpr char kTokenProtocol[] = "velvo-token.";

// An absent header and an empty one both come back as "", so a caller that must tell them apart,
// as upgrade() does for Origin, asks cx_http_get_header() itself.
std::string header(cx_http_message *hm, const char *name) {
  cx_str *v = cx_http_get_header(hm, name);
  return v != nullptr ? std::string(v->ptr, v->len) : "";
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

bool loopback_ipv4(std::string_view s) {
  if (s.substr(0, 4) != "127.") return false;
  int parts = 0;
  for (size_t pos = 0; pos <= s.size(); parts++) {
    size_t dot = s.find('.', pos);
    if (dot == std::string_view::npos) dot = s.size();
    std::string_view part = s.substr(pos, dot - pos);
    if (!all_digits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
    pos = dot + 1;
  }
  return parts == 4;
}

// The policy names the socket's own address too: not every browser counts
// ws: as 'self'.
std::string page_headers(const std::string &host) {
  return "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
         "img-src 'self' data:; connect-src 'self' ws://" +
         host +
         "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
         "X-Content-Type-Options: nosniff\r\n"
         "X-Frame-Options: DENY\r\n"
         "Referrer-Policy: no-referrer\r\n"
         "Cache-Control: no-cache\r\n";
}

// The token a socket request carries: a bearer header, or the
// subprotocol the page offers.
std::string socket_token(cx_http_message *hm) {
  std::string auth = header(hm, "Authorization");
  if (auth.size() > 7 && cx_ncasecmp(auth.c_str(), "Bearer ", 7) == 0) return auth.substr(7);
  std::string proto = header(hm, "Sec-WebSocket-Protocol");
  size_t n = sizeof(kTokenProtocol) - 1;
  // Whatever follows the prefix is taken as the token, so the page must offer this subprotocol
  // alone.
  return proto.compare(0, n, kTokenProtocol) == 0 ? proto.substr(n) : "";
}

// What makes a record worth sending again.
std::string fingerprint(const DeviceRecord &s) {
  // last_seen_ms is left out as well as uptime: it moves with each frame from the device and would
  // cause needless pushes.
  return std::string(s.online ? "1" : "0") + '|' + std::to_string(s.since_ms) + '|' + s.address +
         '|' + s.fw_version + '|' + s.app + '|' + s.id;
}

}  // namespace

bool loopback_host(std::string_view host) {
  std::string_view name = host, port;
  if (!host.empty() && host[0] == '[') {
    size_t end = host.find(']');
    if (end == std::string_view::npos) return false;
    name = host.substr(0, end + 1);
    port = host.substr(end + 1);
  } else {
    size_t colon = host.find(':');
    if (colon != std::string_view::npos) name = host.substr(0, colon), port = host.substr(colon);
  }
  // port still holds its colon, so six characters leave room for five digits. A bare colon, as in
  // "localhost:", is refused.
  if (!port.empty() && (port[0] != ':' || !all_digits(port.substr(1)) || port.size() > 6)) {
    return false;
  }
  return name == "localhost" || name == "[::1]" || loopback_ipv4(name);
}

bool same_origin(std::string_view origin, std::string_view host) {
  return loopback_host(host) && origin.size() == 7 + host.size() &&
         origin.substr(0, 7) == "http://" && origin.substr(7) == host;
}

bool Console::on_request(cx_connection *c, cx_http_message *hm) {
  // push() finds the sockets through this manager and does nothing until a first request has set
  // it.
  mgr_ = c->mgr;
  std::string uri(hm->uri.ptr, hm->uri.len);
  bool ws = uri == "/api/ws";
  bool page = uri == "/" || uri == "/index.html" || uri.compare(0, 8, "/assets/") == 0;
  if (!ws && !page) return false;
  std::string host = header(hm, "Host");
  if (!loopback_host(host)) {
    // A page reached through any other name could belong to a site
    // whose name was pointed at this host.
    cx_http_reply(c, 403, "Content-Type: text/plain\r\n",
                  "the console answers only to loopback names (127.0.0.1, localhost)\n");
    return true;
  }
  if (ws) {
    upgrade(c, hm);
  } else if (cx_vcmp(&hm->method, "GET") != 0 && cx_vcmp(&hm->method, "HEAD") != 0) {
    cx_http_reply(c, 405, "Allow: GET, HEAD\r\n", "");
  } else {
    serve_asset(c, hm, uri == "/" || uri == "/index.html" ? "index.html" : uri.substr(8));
  }
  return true;
}

void Console::serve_asset(cx_connection *c, cx_http_message *hm, const std::string &name) {
  std::string headers = page_headers(header(hm, "Host"));
  // The set has no slash and a leading dot is refused, so the name stays one file directly inside
  // the packed directory. Uppercase letters give 404 too.
  bool plain = !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789._-") ==
                                    std::string::npos && name[0] != '.';
  if (!plain) {
    cx_http_reply(c, 404, headers.c_str(), "Not found\n");
    return;
  }
  std::string path = std::string(kPackedDir) + "/" + name;
  cx_http_serve_opts opts = {};
  opts.extra_headers = headers.c_str();
  opts.fs = &cx_fs_packed;
  cx_http_serve_file(c, hm, path.c_str(), &opts);
}

void Console::upgrade(cx_connection *c, cx_http_message *hm) {
  char addr[64];
  cx_straddr(&c->rem, addr, sizeof(addr));
  std::string origin = header(hm, "Origin"), token = socket_token(hm);
  // Browsers always send an Origin; scripts need not.
  if (cx_http_get_header(hm, "Origin") != nullptr && !same_origin(origin, header(hm, "Host"))) {
    note("refused an operator socket from %s: origin %s", addr, visible(origin).c_str());
    cx_http_reply(c, 403, "Content-Type: text/plain\r\n", "foreign origin\n");
    return;
  }
  if (token.empty() || !secret_equal(token, token_)) {
    note("refused an operator socket from %s: %s", addr, token.empty() ? "no token" : "wrong token");
    cx_http_reply(c, 401, "Content-Type: text/plain\r\nWWW-Authenticate: Bearer\r\n",
                  "operator token required\n");
    return;
  }
  cx_ws_upgrade(c, hm, nullptr);  // echoes the offered subprotocol, as browsers require
  if (!c->is_websocket) return;
  push_changes();  // the sockets open before this one catch up first
  // Entered only after push_changes(), so the new socket gets no device frame ahead of its hello.
  // pushed_ is current by then, and later pushes carry just what changed since.
  sockets_.insert(c->id);
  std::vector<DeviceRecord> list = links_.status();
  std::string hello = jprintf("{%Q:%Q,%Q:%lu,%Q:[%M]}", "type", "hello", "next",
                              (unsigned long) events_.next_seq(), "devices", print_devices, &list);
  cx_ws_send(c, hello.data(), hello.size(), CX_WS_OP_TEXT);
}

void Console::on_conn_event(cx_connection *c, int ev, void *) {
  if (ev == CX_EV_CLOSE) sockets_.erase(c->id);
}

void Console::on_event(const Event &e) {
  if (sockets_.empty()) return;
  push(jprintf("{%Q:%Q,%Q:%M}", "type", "event", "event", print_event_arg, &e));
  // A notification alters no field of the fingerprint, so the comparison is skipped. After other
  // events the changed record follows at once instead of at the next tick.
  if (e.kind != Event::kNotification) push_changes();
}

void Console::tick() {
  if (!sockets_.empty()) push_changes();
}

void Console::push_changes() {
  for (const DeviceRecord &s : links_.status()) {
    std::string now = fingerprint(s);
    // A device seen for the first time gets an empty entry here. A fingerprint has its separators
    // at least, so the two differ and the record is pushed.
    std::string &last = pushed_[s.name];
    if (last == now) continue;
    last = now;
    push(jprintf("{%Q:%Q,%Q:%M}", "type", "device", "device", print_link_status_arg, &s));
  }
}

void Console::push(const std::string &frame) {
  if (mgr_ == nullptr) return;
  for (cx_connection *c = mgr_->conns; c != nullptr; c = c->next) {
    // The manager may hold other connections too; only ids that upgrade() entered receive frames.
    if (!c->is_websocket || c->is_closing || sockets_.count(c->id) == 0) continue;
    if (c->send.len > kMaxBacklog) {
      note("closing an operator socket that stopped reading");
      c->is_closing = 1;
      continue;
    }
    cx_ws_send(c, frame.data(), frame.size(), CX_WS_OP_TEXT);
  }
}

}  // namespace cloud
