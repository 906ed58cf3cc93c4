// The web console on the operator address: its page, packed into the
// program and served from the packed file system, and the operator
// WebSocket that pushes every event and every change of a device's link.
//
//   GET /, /index.html, /assets/FILE   the page (no token: it holds none)
//   GET /api/ws                        WebSocket upgrade; the token comes as
//                                      the subprotocol "velvo-token.TOKEN"
//                                      (browsers cannot set headers there) or
//                                      as "Authorization: Bearer TOKEN"
//
// Over the socket the cloud sends {"type":"hello","next":SEQ,"devices":[..]}
// once, then {"type":"event","event":{..}} for each event and
// {"type":"device","device":{..}} whenever what the cloud knows of a
// device changes (its link, its address, what it said of itself; the
// uptime counts on by itself and is sent only with those).
//
// Pages and the socket are served only under loopback host names, and the
// socket only to the console's own origin: another site can neither read
// the API through a name that resolves to this host nor open the socket.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "cx.h"
#include "device_link.h"
#include "event_store.h"

namespace cloud {

class Console {
 public:
  Console(std::string token, DeviceLinks &links, EventStore &events)
      : token_(std::move(token)), links_(links), events_(events) {}
  Console(const Console &) = delete;
  Console &operator=(const Console &) = delete;

  // Serves the page and the socket; false when hm is an API request.
  bool on_request(cx_connection *c, cx_http_message *hm);
  // The connection events of the operator address after its requests.
  void on_conn_event(cx_connection *c, int ev, void *ev_data);
  // Pushes an event to every open socket.
  void on_event(const Event &e);
  // Pushes the devices whose records changed; call a few times a second.
  void tick();

  // A socket whose unsent output passes this is closed (a page that
  // stopped reading); the page reconnects and starts from a fresh hello.
  static constexpr size_t kMaxBacklog = 8 * 1024 * 1024;

 private:
  void upgrade(cx_connection *c, cx_http_message *hm);
  void serve_asset(cx_connection *c, cx_http_message *hm, const std::string &path);
  void push(const std::string &frame);
  void push_changes();

  std::string token_;
  DeviceLinks &links_;
  EventStore &events_;
  cx_mgr *mgr_ = nullptr;
  std::set<unsigned long> sockets_;  // connection ids of open sockets
  std::map<std::string, std::string> pushed_;  // device -> what the sockets last got
};

// "localhost", "127.x.y.z" and "[::1]", each with an optional ":PORT".
bool loopback_host(std::string_view host);
// The origin a page loaded through host has: "http://" + host.
bool same_origin(std::string_view origin, std::string_view host);

}  // namespace cloud
