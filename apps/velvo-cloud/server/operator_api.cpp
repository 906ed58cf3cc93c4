#include "operator_api.h"

#include <stdlib.h>

#include "console.h"
#include "json_util.h"
#include "mono_clock.h"
#include "note.h"
#include "secrets.h"
#include "tarn.h"
#include "visible.h"

namespace cloud {
namespace {

constexpr char kJsonHeaders[] = "Content-Type: application/json\r\nCache-Control: no-store\r\n";

cx_connection *find_conn(cx_mgr *mgr, unsigned long id) {
  for (cx_connection *c = mgr->conns; c != nullptr; c = c->next) {
    if (c->id == id) return c->is_closing ? nullptr : c;
  }
  return nullptr;
}

// A query variable, "" when absent or undecodable.
std::string query_var(cx_http_message *hm, const char *name) {
  char buf[256];
  return cx_http_get_var(&hm->query, name, buf, sizeof(buf)) >= 0 ? buf : "";
}

// A query variable as a whole number in [lo, hi]; dflt when absent or bad.
long query_long(cx_http_message *hm, const char *name, long dflt, long lo, long hi) {
  std::string s = query_var(hm, name);
  char *end = nullptr;
  long v = strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0') return dflt;
  return v < lo ? lo : v > hi ? hi : v;
}

int print_events(tarn_print_fn_t fn, void *fndata, va_list *ap) {
  const auto *list = va_arg(*ap, const std::vector<const Event *> *);
  int n = 0;
  for (size_t i = 0; i < list->size(); i++) {
    if (i > 0) n += tarn_print_buf(fn, fndata, ",", 1);
    n += print_event(fn, fndata, *(*list)[i]);
  }
  return n;
}

}  // namespace

int print_link_status(tarn_print_fn_t fn, void *fndata, const DeviceRecord &s) {
  std::string uptime = s.uptime >= 0 ? std::to_string(s.uptime) : "null";
  // What the device said of itself is quoted so that it stays valid text.
  return tarn_printf(fn, fndata, "{%Q:%Q,%Q:%B,%Q:%Q,%Q:%ld,%Q:%Q,%Q:%ld,%Q:%s,%Q:%s,%Q:%s,%Q:%s}",
                     "name", s.name.c_str(), "online", (int) s.online, "state",
                     s.online ? "online" : "offline", "since", (long) s.since_ms, "address",
                     s.address.c_str(), "last_seen", (long) s.last_seen_ms, "fw_version",
                     json_quoted(s.fw_version).c_str(), "app", json_quoted(s.app).c_str(), "id",
                     json_quoted(s.id).c_str(), "uptime", uptime.c_str());
}

int print_devices(tarn_print_fn_t fn, void *fndata, va_list *ap) {
  const auto *list = va_arg(*ap, const std::vector<DeviceRecord> *);
  int n = 0;
  for (size_t i = 0; i < list->size(); i++) {
    if (i > 0) n += tarn_print_buf(fn, fndata, ",", 1);
    n += print_link_status(fn, fndata, (*list)[i]);
  }
  return n;
}

int print_link_status_arg(tarn_print_fn_t fn, void *fndata, va_list *ap) {
  return print_link_status(fn, fndata, *va_arg(*ap, const DeviceRecord *));
}

int print_event_arg(tarn_print_fn_t fn, void *fndata, va_list *ap) {
  return print_event(fn, fndata, *va_arg(*ap, const Event *));
}

bool OperatorApi::listen(cx_mgr *mgr, uint16_t port) {
  mgr_ = mgr;
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  cx_connection *lsn = cx_http_listen(mgr, url.c_str(), handler, this);
  if (lsn == nullptr) return false;
  port_ = cx_ntohs(lsn->loc.port);
  return true;
}

// An answer is due (a call, an event wait), or it is the console's socket.
bool OperatorApi::busy(cx_connection *c) const {
  auto q = answers_.find(c->id);
  return c->is_websocket || (q != answers_.end() && !q->second.empty());
}

void OperatorApi::on_accept(cx_connection *c) {
  uint64_t now = mono_ms();
  conns_[c] = Conn{now, now};
  if (conns_.size() <= max_conns_) return;
  cx_connection *oldest = c;
  uint64_t since = now;
  for (const auto &k : conns_) {
    uint64_t t = k.second.partial != 0 ? k.second.partial : k.second.idle;
    if (k.first != c && !k.first->is_closing && !busy(k.first) && t <= since) {
      oldest = k.first, since = t;
    }
  }
  oldest->is_closing = 1;
  if (full_noted_ == 0 || now - full_noted_ > 60000) {
    note("%zu operator connections open, as many as allowed: the longest waiting make room",
         max_conns_);
    full_noted_ = now;
  }
}

void OperatorApi::handler(cx_connection *c, int ev, void *ev_data, void *fn_data) {
  OperatorApi *self = static_cast<OperatorApi *>(fn_data);
  if (c->is_listening) return;
  if (ev == CX_EV_ACCEPT) self->on_accept(c);
  if (ev == CX_EV_HTTP_MSG) {
    auto k = self->conns_.find(c);
    if (k != self->conns_.end()) k->second = Conn{0, mono_ms()};
  }
  if (ev == CX_EV_HTTP_MSG && !c->is_websocket) {
    auto *hm = static_cast<cx_http_message *>(ev_data);
    // Replies leave in request order. The console's page and socket answer
    // at once, so they are taken only while no API answer is due on this
    // connection (a browser asks one thing at a time on a connection).
    auto q = self->answers_.find(c->id);
    bool due = q != self->answers_.end() && !q->second.empty();
    if (self->console_ == nullptr || due || !self->console_->on_request(c, hm)) {
      self->on_request(c, hm);
    }
  } else {
    if (ev == CX_EV_CLOSE) self->answers_.erase(c->id), self->conns_.erase(c);
    if (self->console_ != nullptr) self->console_->on_conn_event(c, ev, ev_data);
  }
}

void OperatorApi::reply(const Ticket &t, int status, const std::string &json,
                        const char *headers) {
  auto q = answers_.find(t.conn);
  if (q == answers_.end()) return;  // the connection is gone
  for (Answer &a : q->second) {
    if (a.seq == t.seq) a.ready = true, a.status = status, a.json = json, a.headers = headers;
  }
  cx_connection *c = find_conn(mgr_, t.conn);
  while (c != nullptr && !q->second.empty() && q->second.front().ready) {
    const Answer &a = q->second.front();
    cx_http_reply(c, a.status, a.headers != nullptr ? a.headers : kJsonHeaders, "%s\n",
                  a.json.c_str());
    q->second.pop_front();
  }
}

void OperatorApi::on_request(cx_connection *c, cx_http_message *hm) {
  Ticket t{c->id, next_seq_++};
  Answer slot;
  slot.seq = t.seq;
  answers_[c->id].push_back(slot);
  cx_str *auth = cx_http_get_header(hm, "Authorization");
  bool ok = auth != nullptr && auth->len > 7 && cx_ncasecmp(auth->ptr, "Bearer ", 7) == 0 &&
            secret_equal(std::string_view(auth->ptr + 7, auth->len - 7), token_);
  if (!ok) {
    char addr[64];
    note("refused an operator request from %s: %s", cx_straddr(&c->rem, addr, sizeof(addr)),
         auth == nullptr ? "no token" : "wrong token");
    reply(t, 401, error_json(401, "operator token required"),
          "Content-Type: application/json\r\nWWW-Authenticate: Bearer\r\n");
    return;
  }
  bool get = cx_vcmp(&hm->method, "GET") == 0, post = cx_vcmp(&hm->method, "POST") == 0;
  cx_str caps[2] = {};
  if (get && cx_http_match_uri(hm, "/api/devices")) {
    list_devices(t);
  } else if (post && cx_match(hm->uri, cx_str_s("/api/devices/*/call"), caps)) {
    call(t, std::string(caps[0].ptr, caps[0].len), hm);
  } else if (get && cx_http_match_uri(hm, "/api/events")) {
    events(t, hm);
  } else {
    reply(t, 404, error_json(404, "no such endpoint"));
  }
}

void OperatorApi::list_devices(const Ticket &t) {
  std::vector<DeviceRecord> list = links_.status();
  reply(t, 200, jprintf("{%Q:[%M]}", "devices", print_devices, &list));
}

void OperatorApi::call(const Ticket &t, const std::string &device, cx_http_message *hm) {
  std::string_view body(hm->body.ptr, hm->body.len);
  std::string method;
  if (tarn(body.data(), (int) body.size(), nullptr, nullptr) < 0) {
    reply(t, 400, error_json(400, "the body is not valid JSON"));
    return;
  }
  if (!json_string(body, "$.method", &method) || method.empty() || method.size() > 100) {
    reply(t, 400, error_json(400, "body needs a \"method\" string"));
    return;
  }
  std::string raw = json_raw(body, "$.params");
  std::string params = raw.empty() ? "" : json_compact(raw);
  double ms = kDefaultCallMs;
  json_number(body, "$.timeout", &ms);
  int timeout = ms < 1 ? 1 : ms > kMaxCallMs ? kMaxCallMs : (int) ms;
  links_.call(device, method, params, timeout,
              [this, t](int status, const std::string &json) { reply(t, status, json); });
}

void OperatorApi::events(const Ticket &t, cx_http_message *hm) {
  Waiter w;
  w.ticket = t;
  w.since = (uint64_t) query_long(hm, "since", 1, 1, 0x7fffffffffffffffL);
  w.device = query_var(hm, "device");
  w.method = query_var(hm, "method");
  w.max = (size_t) query_long(hm, "max", (long) kDefaultMaxEvents, 0, (long) kDefaultMaxEvents);
  long wait = query_long(hm, "wait", 0, 0, kMaxWaitMs);
  w.deadline = mono_ms() + (uint64_t) wait;
  if (!answer(w, wait == 0 || w.max == 0)) waiters_.push_back(w);
}

bool OperatorApi::answer(const Waiter &w, bool force) {
  std::vector<const Event *> list = events_.query(w.since, w.device, w.method, w.max);
  if (list.empty() && !force) return false;
  uint64_t next = list.empty() ? events_.next_seq() : list.back()->seq + 1;
  reply(w.ticket, 200,
        jprintf("{%Q:%lu,%Q:[%M]}", "next", (unsigned long) next, "events", print_events, &list));
  return true;
}

void OperatorApi::on_event() {
  std::vector<Waiter> still;
  for (const Waiter &w : waiters_) {
    if (find_conn(mgr_, w.ticket.conn) != nullptr && !answer(w, false)) still.push_back(w);
  }
  waiters_.swap(still);
}

void OperatorApi::tick() {
  uint64_t now = mono_ms();
  for (auto &k : conns_) {
    cx_connection *c = k.first;
    Conn &t = k.second;
    if (busy(c)) {
      t = Conn{0, now};
    } else if (t.partial == 0 && c->recv.len > 0) {
      t.partial = now;  // the first bytes of a next request
    } else if (t.partial != 0 ? now - t.partial > head_ms_ : now - t.idle > idle_ms_) {
      c->is_closing = 1;
    }
  }
  std::vector<Waiter> still;
  for (const Waiter &w : waiters_) {
    if (find_conn(mgr_, w.ticket.conn) == nullptr) continue;  // the client went away
    if (w.deadline <= now) {
      answer(w, true);
    } else {
      still.push_back(w);
    }
  }
  waiters_.swap(still);
}

}  // namespace cloud
