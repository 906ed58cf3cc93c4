/*
 * Accepts device connections, turns them into authenticated WebSocket links and carries JSON-RPC
 * calls over them. A connection starts in unlinked_, counted per address in peers_, and waits for
 * a handshake turn; its request is then either refused after a delay or made a link by
 * open_link(). links_ (by name) and names_ (by connection) describe the same links and must change
 * together. call() stores a callback in pending_, which a reply, a lost link or the deadline in
 * tick() takes out and runs. tick() has to be called regularly, since it also sends the refusals
 * and closes connections that stay silent.
 */
#include "device_link.h"

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "data_dir.h"
#include "json_util.h"
#include "mono_clock.h"
#include "note.h"
#include "visible.h"

namespace cloud {
namespace {

constexpr uint64_t kListCheckMs = 2000;  // how often links are checked against the list

// What a connection has sent and not yet been read: > 0 bytes wait, 0 the
// peer closed, < 0 nothing yet.
long pending_bytes(cx_connection *c) {
  char b;
  // MSG_PEEK leaves the byte in the socket for the TLS handshake to read, and MSG_DONTWAIT keeps
  // the event loop from blocking. A failing recv also counts as "nothing yet".
  ssize_t n = recv(CX_FD(c), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 ? 1 : n == 0 ? 0 : -1;
}

std::string address_of(const cx_connection *c) {
  char buf[64];
  return cx_straddr(&c->rem, buf, sizeof(buf));
}

// The bearer token of the request, "" when there is none.
std::string bearer(cx_http_message *hm) {
  cx_str *auth = cx_http_get_header(hm, "Authorization");
  if (auth == nullptr || auth->len <= 7 || cx_ncasecmp(auth->ptr, "Bearer ", 7) != 0) return "";
  return std::string(auth->ptr + 7, auth->len - 7);
}

// Long params are cut in the server's own lines, never in the store.
std::string shortened(const std::string &s) {
  return s.size() <= 200 ? s : s.substr(0, 200) + "...";
}

}  // namespace

DeviceLinks::DeviceLinks(DeviceList &devices, EventStore &events)
    : devices_(devices), events_(events) {
  // Replies go to on_response; every request or notification a device
  // sends reaches on_method, which matches any name.
  jsonrpc_ctx_init(&rpc_, on_response, this);
  any_method_ = {"#", 1, on_method, nullptr};
  jsonrpc_ctx_register(&rpc_, &any_method_);
}

bool DeviceLinks::listen(cx_mgr *mgr, const std::string &host, uint16_t port,
                         const std::string &cert_pem, const std::string &key_pem) {
  mgr_ = mgr;
  cert_ = cert_pem;
  key_ = key_pem;
  // Listens without TLS on purpose: start_handshake() adds it to each connection when its turn
  // comes, so the costly handshakes can be rationed.
  std::string url = "http://" + url_host(host) + ":" + std::to_string(port);
  cx_connection *lsn = cx_http_listen(mgr, url.c_str(), handler, this);
  if (lsn == nullptr) return false;
  port_ = cx_ntohs(lsn->loc.port);
  listener_ = lsn;
  cx_timer_add(mgr, kAcceptWindowMs, CX_TIMER_REPEAT, next_window, this);
  return true;
}

void DeviceLinks::next_window(void *arg) {
  DeviceLinks *self = static_cast<DeviceLinks *>(arg);
  // Sets the count instead of adding to it, so turns left over from a quiet window do not pile up
  // into a burst.
  self->turns_ = kHandshakesPerWindow;
  self->grant_turns();
}

// Each turn goes to the address served longest ago, to the first of its
// connections waiting: no address takes more turns than another while both
// wait.
void DeviceLinks::grant_turns() {
  while (turns_ > 0 && !waiting_.empty()) {
    size_t best = waiting_.size();
    uint64_t best_turn = 0;
    for (size_t i = 0; i < waiting_.size();) {
      auto it = unlinked_.find(waiting_[i].first);
      // A queue entry may outlive its connection, and a new connection may get the same pointer;
      // the id tells them apart. i stays put after the erase because the next entry has moved into
      // its place.
      if (it == unlinked_.end() || it->second.id != waiting_[i].second || !it->second.waiting) {
        waiting_.erase(waiting_.begin() + (long) i);  // closed meanwhile
        continue;
      }
      uint64_t last = peers_[it->second.ip].last_turn;
      // The strict comparison keeps the earlier entry on a tie. With last turns 5, 2 and 2 in the
      // queue, the second entry wins; an address never served has the lowest value and goes first.
      if (best == waiting_.size() || last < best_turn) best = i, best_turn = last;
      i++;
    }
    if (best == waiting_.size()) break;
    cx_connection *c = waiting_[best].first;
    waiting_.erase(waiting_.begin() + (long) best);
    start_handshake(c, unlinked_[c]);
  }
}

void DeviceLinks::start_handshake(cx_connection *c, Unlinked &u) {
  turns_--;
  // turns_given_ is a running number, not a time, so two turns in the same millisecond still have
  // an order.
  peers_[u.ip].last_turn = ++turns_given_;
  u.waiting = false;
  // Starts the kHandshakeMs limit that tick() enforces. While started is 0 the connection is
  // waiting for its turn and that limit does not run.
  u.started = mono_ms();
  // Undoes the hold that on_ready() put on the connection, so that it is read again.
  c->is_full = 0;
  cx_tls_opts opts;
  memset(&opts, 0, sizeof(opts));
  opts.cert = cert_.c_str();
  opts.certkey = key_.c_str();
  cx_tls_init(c, &opts);
}

void DeviceLinks::on_accept(cx_connection *c) {
  // Counted before any refusal below, because on_close() takes one off for each accepted
  // connection, refused ones included. With a maximum of 100, the 100th connection pauses the
  // listener.
  if (++conns_ >= max_conns_ && listener_ != nullptr) {
    listener_->is_full = 1;  // taken up again when one closes
    uint64_t now = mono_ms();
    if (full_noted_ == 0 || now - full_noted_ > 60000) {
      note("%ld device connections open, as many as the descriptors allow; new ones wait",
           conns_);
      full_noted_ = now;
    }
  }
  char ip[64];
  cx_ntoa(&c->rem, ip, sizeof(ip));
  long ready = pending_bytes(c);
  Peer &p = peers_[ip];
  // Three reasons to close at once: the peer has already gone, its address has too many
  // connections without a link, or this one is silent and the limit for silent ones is reached.
  if (ready == 0 || p.pending >= kMaxPendingPerAddress ||
      (ready < 0 && p.silent >= kMaxSilentPerAddress)) {
    c->is_closing = 1;
    if (ready != 0 && !p.noted) {
      note("%s: %d connections without a link; closing further ones", ip, p.pending);
      p.noted = true;
    }
    // The lookup above may just have created this entry; dropping it keeps peers_ to addresses
    // that have unlinked connections.
    if (p.pending == 0) peers_.erase(ip);
    return;
  }
  p.pending++;
  if (ready < 0) p.silent++;
  unlinked_[c] = Unlinked{c->id, ip, mono_ms(), ready > 0};
}

// The connection has something to read and no TLS yet: its first bytes.
// Its handshake begins now if a turn is free; else it waits unread.
void DeviceLinks::on_ready(cx_connection *c) {
  auto it = unlinked_.find(c);
  if (it == unlinked_.end() || c->is_closing) return;
  Unlinked &u = it->second;
  if (pending_bytes(c) == 0) {  // it closed without a word
    c->is_closing = 1;
    return;
  }
  if (!u.spoke) {
    u.spoke = true;
    // The connection still counts as pending but no longer as silent. spoke makes sure this
    // happens once, and forget_unlinked() relies on it to keep the count right.
    peers_[u.ip].silent--;
  }
  if (turns_ > 0) {
    start_handshake(c, u);
    return;
  }
  c->is_full = 1;  // out of the readiness test until its turn
  c->is_readable = 0;
  // on_ready() can run again for a connection already in the queue; the flag keeps it to one
  // entry.
  if (!u.waiting) {
    u.waiting = true;
    waiting_.emplace_back(c, u.id);
  }
}

// Called when a connection becomes a link and again when it closes. The second call finds no entry
// and returns, so the counts of the address go down once.
void DeviceLinks::forget_unlinked(cx_connection *c) {
  auto it = unlinked_.find(c);
  if (it == unlinked_.end()) return;
  auto p = peers_.find(it->second.ip);
  if (p != peers_.end()) {
    p->second.pending--;
    if (!it->second.spoke) p->second.silent--;
    if (p->second.pending <= 0) peers_.erase(p);
  }
  unlinked_.erase(it);
}

void DeviceLinks::handler(cx_connection *c, int ev, void *ev_data, void *fn_data) {
  DeviceLinks *self = static_cast<DeviceLinks *>(fn_data);
  if (c->is_listening) return;
  switch (ev) {
    case CX_EV_ACCEPT: self->on_accept(c); break;
    case CX_EV_POLL:
      // Without TLS the readable bytes are still untouched in the socket. Once start_handshake()
      // has set up TLS, on_ready() is no longer called.
      if (c->is_readable && c->tls == nullptr) self->on_ready(c);
      break;
    case CX_EV_HTTP_MSG: self->on_request(c, static_cast<cx_http_message *>(ev_data)); break;
    case CX_EV_WS_MSG: self->on_frame(c, static_cast<cx_ws_message *>(ev_data)->data); break;
    case CX_EV_WS_CTL:  // pongs and pings count as signs of life
      if (Link *l = self->link_of(c)) self->seen(*l, self->names_[c]);
      break;
    case CX_EV_ERROR: {
      auto it = self->names_.find(c);
      note("%s%s: %s", it != self->names_.end() ? it->second.c_str() : "connection from ",
           it != self->names_.end() ? "" : address_of(c).c_str(),
           visible(static_cast<const char *>(ev_data)).c_str());
      break;
    }
    case CX_EV_CLOSE: self->on_close(c); break;
    default: break;
  }
}

void DeviceLinks::on_request(cx_connection *c, cx_http_message *hm) {
  if (c->is_draining || c->is_closing || c->is_websocket) return;
  for (const Refusal &r : refusals_) {
    // A further request on the same connection must not count as another failure or queue a second
    // answer.
    if (r.c == c) return;  // refused already, its answer on the way
  }
  if (!cx_http_match_uri(hm, "/api/v2/rpc")) {
    cx_http_reply(c, 404, "", "not found\n");
    c->is_draining = 1;
    return;
  }
  std::string password = bearer(hm);
  devices_.refresh();
  bool slow = false;
  std::string name = password.empty() ? "" : devices_.authenticate(password, &slow);
  if (name.empty()) {
    refuse(c, password.empty() ? "no password" : "unknown password");
    return;
  }
  std::string err;
  // A failed upgrade is only noted; the password was accepted, so the link opens all the same.
  if (slow && !devices_.upgrade(name, password, &err)) note("%s: %s", name.c_str(), err.c_str());
  cx_ws_upgrade(c, hm, nullptr);  // 426 for a request that is no upgrade
  if (c->is_websocket) open_link(c, name);
}

uint64_t DeviceLinks::refuse_delay_ms(int failures) {
  uint64_t ms = kRefuseFirstMs;
  // Doubles for each failure after the first: the third waits 4 * kRefuseFirstMs, up to
  // kRefuseMaxMs. Stopping at the maximum also keeps ms from overflowing when failures runs high.
  for (int i = 1; i < failures && ms < kRefuseMaxMs; i++) ms *= 2;
  return ms < kRefuseMaxMs ? ms : kRefuseMaxMs;
}

void DeviceLinks::refuse(cx_connection *c, const char *why) {
  char ip[64];
  cx_ntoa(&c->rem, ip, sizeof(ip));
  uint64_t now = mono_ms();
  Penalty &p = penalties_[ip];
  if (now - p.last_ms > kRefuseForgetMs) p.failures = 0;
  p.failures++;
  p.last_ms = now;
  note("refused a device link from %s: %s", address_of(c).c_str(), why);
  // Past this many held answers the connection closes without a reply. waiting is not raised for
  // it, so nothing has to be taken off later.
  if (p.waiting >= kMaxWaiting) {
    c->is_closing = 1;
    return;
  }
  p.waiting++;
  refusals_.push_back({c, now + refuse_delay_ms(p.failures), ip});
}

void DeviceLinks::send_refusal(const Refusal &r) {
  // Whoever removes a refusal from refusals_, tick() or on_close(), lowers this counter, so each
  // refusal is taken off once.
  penalties_[r.ip].waiting--;
  cx_http_reply(r.c, 401, "WWW-Authenticate: Bearer\r\n", "unknown device\n");
  r.c->is_draining = 1;
}

void DeviceLinks::open_link(cx_connection *c, const std::string &name) {
  forget_unlinked(c);
  auto old = links_.find(name);
  if (old != links_.end()) {
    // The device connected again (a restart, a lost link): the newer link
    // wins, the old one is closed.
    cx_connection *oc = old->second.c;
    note("%s: a new link replaces the one from %s", name.c_str(), old->second.address.c_str());
    fail_calls(oc, 502, "device link replaced");
    // Must happen before the old connection closes. on_close() then finds no name and returns
    // early; otherwise it would erase the new link, stored under the same name, and report the
    // device offline.
    names_.erase(oc);
    links_.erase(old);
    cx_ws_send(oc, "", 0, CX_WS_OP_CLOSE);
    oc->is_draining = 1;
    events_.add(Event::kOffline, name);
  }
  Link l;
  l.c = c;
  // Two clocks that must not be mixed: since_ms is compared with other cx_millis() values in
  // status(), last_rx with mono_ms() in tick().
  l.since_ms = (int64_t) cx_millis();
  l.last_rx = mono_ms();
  l.address = address_of(c);
  links_[name] = l;
  names_[c] = name;
  records_[name].last_seen_ms = l.since_ms;
  note("%s online from %s", name.c_str(), l.address.c_str());
  events_.add(Event::kOnline, name);
  // Comes after the link is stored, because call() looks the device up in links_.
  ask_info(name, c);
}

void DeviceLinks::seen(Link &l, const std::string &name) {
  l.last_rx = mono_ms();
  l.pinged = false;
  records_[name].last_seen_ms = (int64_t) cx_millis();
}

// What the device is (firmware, uptime): asked once per link, kept for the
// device listing.
void DeviceLinks::ask_info(const std::string &name, cx_connection *link) {
  call(name, "Sys.GetInfo", "", kInfoMs, [this, name, link](int status, const std::string &json) {
    auto it = links_.find(name);
    // The answer may come after the device has linked again. Comparing the connection drops one
    // that belongs to an earlier link.
    if (status != 200 || it == links_.end() || it->second.c != link) return;
    std::string result = json_raw(json, "$.result");
    // An error reply from the device also arrives with status 200 but has no result, so the
    // previous record is kept.
    if (result.empty()) return;
    Record &r = records_[name];
    r.fw_version = json_string(result, "$.fw_version");
    r.app = json_string(result, "$.app");
    r.id = json_string(result, "$.id");
    // Stays -1 when the reply has no numeric uptime, and status() then leaves the field alone.
    r.uptime = -1;
    json_number(result, "$.uptime", &r.uptime);
    r.info_ms = (int64_t) cx_millis();
  });
}

DeviceLinks::Link *DeviceLinks::link_of(cx_connection *c) {
  auto it = names_.find(c);
  return it != names_.end() ? &links_[it->second] : nullptr;
}

void DeviceLinks::on_frame(cx_connection *c, const cx_str &data) {
  Link *l = link_of(c);
  if (l == nullptr) return;
  seen(*l, names_[c]);
  // on_response() is not told which connection a reply came in on, so it reads current_, which is
  // valid only during this call.
  current_ = c;
  char *reply = nullptr;  // the dispatcher's answer to a request from the device
  jsonrpc_ctx_process(&rpc_, data.ptr, (int32_t) data.len, tarn_print_dynamic_buf, &reply, c);
  current_ = nullptr;
  if (reply != nullptr) {
    size_t n = strlen(reply);
    while (n > 0 && reply[n - 1] == '\n') n--;
    cx_ws_send(c, reply, n, CX_WS_OP_TEXT);
    free(reply);
  }
}

int DeviceLinks::on_response(const char *frame, int len, void *data) {
  DeviceLinks *self = static_cast<DeviceLinks *>(data);
  std::string_view f(frame, (size_t) len);
  double id = 0;
  auto it = json_number(f, "$.id", &id) ? self->pending_.find((long) id) : self->pending_.end();
  // A reply counts only on the link its call went out on.
  if (it == self->pending_.end() || it->second.link != self->current_) {
    note("%s: reply to no open call dropped", self->names_[self->current_].c_str());
    return len;
  }
  // The device's JSON text goes to the operator as valid UTF-8.
  std::string result = json_visible(json_raw(f, "$.result"));
  std::string body = !result.empty() ? "{\"result\":" + result + "}"
                                     : "{\"error\":" + json_visible(json_raw(f, "$.error")) + "}";
  // Taken out of pending_ before it runs, because the callback may start another call and so
  // change the map.
  CallDone done = std::move(it->second.done);
  self->pending_.erase(it);
  done(200, body);
  return len;
}

void DeviceLinks::on_method(jsonrpc_request *r) {
  // any_method_ is registered without data of its own, so the object comes from the pointer the
  // constructor gave for replies.
  DeviceLinks *self = static_cast<DeviceLinks *>(r->ctx->response_cb_data);
  cx_connection *c = static_cast<cx_connection *>(r->userdata);
  // An id means the device expects an answer; without one it is a notification, which is stored
  // and not answered.
  if (r->id_len != 0) {  // the cloud offers no methods to devices
    jsonrpc_return_error(r, -32601, "method not found", nullptr);
    return;
  }
  // The method is kept as the device sent it (printers quote it); params
  // are JSON text, made valid UTF-8 here once for every listing of them.
  std::string method = json_string(std::string_view(r->method, (size_t) r->method_len), "$");
  std::string params =
      json_visible(json_compact(std::string_view(r->params, (size_t) r->params_len)));
  const std::string &name = self->names_[c];
  note("%s: %s %s", name.c_str(), visible(method).c_str(), visible(shortened(params)).c_str());
  self->events_.add(Event::kNotification, name, method, params);
}

void DeviceLinks::on_close(cx_connection *c) {
  forget_unlinked(c);
  // The decrement sits inside the condition and must run for each accepted connection. With a
  // maximum of 100, falling from 100 to 99 lets the listener accept again.
  if (c->is_accepted && --conns_ < max_conns_ && listener_ != nullptr) listener_->is_full = 0;
  for (auto it = refusals_.begin(); it != refusals_.end(); ++it) {
    if (it->c == c) {
      penalties_[it->ip].waiting--;
      refusals_.erase(it);
      break;
    }
  }
  auto it = names_.find(c);
  if (it == names_.end()) return;
  // Copied, because erasing the entry destroys the string it refers to.
  std::string name = it->second;
  names_.erase(it);
  links_.erase(name);
  // Runs after the link is gone from both maps, so a callback that calls the device again gets an
  // immediate error and does not queue on a dead connection.
  fail_calls(c, 502, "device went offline");
  note("%s offline", name.c_str());
  events_.add(Event::kOffline, name);
}

void DeviceLinks::fail_calls(cx_connection *link, int status, const std::string &message) {
  // Callbacks are collected first and run after the loop, since one of them may add to pending_
  // while it is being walked. tick() does the same with expired calls.
  std::vector<CallDone> failed;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.link == link) {
      failed.push_back(std::move(it->second.done));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  for (CallDone &done : failed) done(status, error_json(status, message));
}

bool DeviceLinks::known(const std::string &name) {
  devices_.refresh();
  // A device removed from the list still counts as known while its link is open, until tick()
  // closes it.
  return devices_.contains(name) || links_.count(name) != 0;
}

std::vector<DeviceRecord> DeviceLinks::status() {
  devices_.refresh();
  std::vector<DeviceRecord> out;
  int64_t now = (int64_t) cx_millis();
  auto describe = [&](const std::string &name) {
    DeviceRecord s;
    s.name = name;
    auto it = links_.find(name);
    if (it != links_.end()) {
      s.online = true;
      s.since_ms = it->second.since_ms;
      s.address = it->second.address;
    }
    auto rec = records_.find(name);
    if (rec != records_.end()) {
      const Record &r = rec->second;
      s.last_seen_ms = r.last_seen_ms;
      s.fw_version = r.fw_version;
      s.app = r.app;
      s.id = r.id;
      // Known only for the link that reported it: a device that went away
      // may have restarted since.
      if (s.online && r.uptime >= 0 && r.info_ms >= s.since_ms) {
        // Adds the whole seconds since the report: 100 s reported 5400 ms ago gives 105.
        s.uptime = (long) r.uptime + (long) ((now - r.info_ms) / 1000);
      }
    }
    out.push_back(s);
  };
  // Listed devices come first, in list order, then linked ones that are no longer on the list, so
  // no name appears twice on account of its link.
  for (const DeviceEntry &e : devices_.entries()) describe(e.name);
  for (const auto &l : links_) {
    if (!devices_.contains(l.first)) describe(l.first);
  }
  return out;
}

void DeviceLinks::call(const std::string &device, const std::string &method,
                       const std::string &params, int timeout_ms, CallDone done) {
  auto it = links_.find(device);
  // Without a link, done runs before call() returns; otherwise it runs later from the event loop.
  // Callers must cope with both.
  if (it == links_.end()) {
    bool listed = known(device);
    done(listed ? 409 : 404,
         error_json(listed ? 409 : 404, listed ? "device offline" : "unknown device"));
    return;
  }
  long id = next_id_++;
  // params goes into the frame as it stands, so it must already be valid JSON text; an empty
  // string leaves the member out.
  std::string frame = params.empty()
                          ? jprintf("{%Q:%ld,%Q:%Q}", "id", id, "method", method.c_str())
                          : jprintf("{%Q:%ld,%Q:%Q,%Q:%.*s}", "id", id, "method", method.c_str(),
                                    "params", (int) params.size(), params.data());
  cx_ws_send(it->second.c, frame.data(), frame.size(), CX_WS_OP_TEXT);
  pending_[id] = Pending{it->second.c, mono_ms() + (uint64_t) timeout_ms, std::move(done)};
}

void DeviceLinks::tick() {
  uint64_t now = mono_ms();
  std::vector<CallDone> expired;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.deadline <= now) {
      expired.push_back(std::move(it->second.done));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  for (CallDone &done : expired) done(504, error_json(504, "no reply from the device in time"));

  std::vector<Refusal> due;
  for (auto it = refusals_.begin(); it != refusals_.end();) {
    if (it->due <= now) {
      due.push_back(*it);
      it = refusals_.erase(it);
    } else {
      ++it;
    }
  }
  for (const Refusal &r : due) send_refusal(r);
  for (auto it = penalties_.begin(); it != penalties_.end();) {
    // An entry stays while a refusal is held, because its waiting counter is still to be lowered.
    bool forgotten = it->second.waiting == 0 && now - it->second.last_ms > kRefuseForgetMs;
    it = forgotten ? penalties_.erase(it) : std::next(it);
  }

  for (auto &u : unlinked_) {
    const Unlinked &v = u.second;
    // A connection that has spoken and waits for its turn is not closed here. Once its handshake
    // has begun, the second limit covers everything up to open_link(), the request included.
    bool mute = !v.spoke && now - v.since > kHelloMs;
    if (mute || (v.started != 0 && now - v.started > kHandshakeMs)) u.first->is_closing = 1;
  }

  bool check_list = now - last_list_check_ >= kListCheckMs;
  if (check_list) {
    last_list_check_ = now;
    devices_.refresh();
  }
  for (auto &l : links_) {
    Link &link = l.second;
    uint64_t quiet = now - link.last_rx;
    if (check_list && !devices_.contains(l.first)) {
      note("%s: removed from the device list, closing its link", l.first.c_str());
      // Only marks the connection. on_close() removes the link later, so links_ does not change
      // under this loop.
      link.c->is_closing = 1;
    } else if (quiet > kDeadMs) {
      note("%s: no answer for %lu s, closing its link", l.first.c_str(),
           (unsigned long) (quiet / 1000));
      link.c->is_closing = 1;
    } else if (quiet > kPingMs && !link.pinged) {
      cx_ws_send(link.c, "", 0, CX_WS_OP_PING);
      link.pinged = true;
    }
  }
}

}  // namespace cloud
