// Test fixture for the event core: a manager whose connections report every
// event to a recorder, numbered by the poll cycle it happened in, and a log
// capture for checking log lines.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cx.h"

namespace vt {

// Everything the logger prints while the object lives, at the given level.
// A loop thread may log while the test thread reads.
class LogCapture {
 public:
  explicit LogCapture(const char *spec) {
    {
      std::lock_guard<std::mutex> g(mu());
      buf().clear();
    }
    cx_log_set_fn(store);
    cx_log_set(spec);
  }
  ~LogCapture() {
    cx_log_set("2");
    cx_log_set_fn(to_stdout);
  }
  static std::string text() {
    std::lock_guard<std::mutex> g(mu());
    return buf();
  }
  static size_t count(const std::string &needle) {
    std::string t = text();
    size_t n = 0;
    for (size_t p = 0; (p = t.find(needle, p)) != std::string::npos; p++) n++;
    return n;
  }

 private:
  static std::string &buf() {
    static std::string s;
    return s;
  }
  static std::mutex &mu() {
    static std::mutex m;
    return m;
  }
  static void store(unsigned char ch) {
    std::lock_guard<std::mutex> g(mu());
    buf() += (char) ch;
  }
  static void to_stdout(unsigned char ch) { putchar(ch); }
};

struct Event {
  unsigned long id;  // connection id
  int ev;            // CX_EV_*
  int cycle;         // poll cycle number (0 before the first cycle)
  std::string data;  // READ bytes, ERROR text, WRITE count
};

class NetTest : public ::testing::Test {
 protected:
  NetTest() { cx_mgr_init(&mgr); }
  ~NetTest() override {
    on = nullptr;  // its captures are gone with the test body
    cx_mgr_free(&mgr);
    EXPECT_EQ(mgr.conns, nullptr);
  }

  // Runs after an event is recorded; tests set it to act on events.
  std::function<void(cx_connection *, int, void *)> on;
  bool consume = true;      // empty recv after each READ
  bool keep_polls = false;  // record CX_EV_POLL too
  std::vector<Event> events;
  int cycle = 0;
  cx_mgr mgr;

  static void handler(cx_connection *c, int ev, void *ev_data, void *fn_data) {
    NetTest *t = static_cast<NetTest *>(fn_data);
    Event e{c->id, ev, t->cycle, ""};
    if (ev == CX_EV_READ) {
      const cx_str *s = static_cast<const cx_str *>(ev_data);
      e.data.assign(s->ptr, s->len);
    } else if (ev == CX_EV_ERROR) {
      e.data = static_cast<const char *>(ev_data);
    } else if (ev == CX_EV_WRITE) {
      e.data = std::to_string(*static_cast<long *>(ev_data));
    }
    if (ev != CX_EV_POLL || t->keep_polls) t->events.push_back(e);
    if (t->on) t->on(c, ev, ev_data);
    if (ev == CX_EV_READ && t->consume) cx_iobuf_del(&c->recv, 0, c->recv.len);
  }

  cx_connection *connect(const std::string &url) {
    return cx_connect(&mgr, url.c_str(), handler, this);
  }
  cx_connection *listen(const std::string &url) {
    return cx_listen(&mgr, url.c_str(), handler, this);
  }
  int mkpipe(bool udp) { return cx_mkpipe(&mgr, handler, this, udp); }

  // "scheme://host:port" of a listener; host as the URL should write it.
  static std::string url_of(const cx_connection *lsn, const char *scheme,
                            const char *host = "127.0.0.1") {
    return std::string(scheme) + "://" + host + ":" + std::to_string(cx_ntohs(lsn->loc.port));
  }

  void poll(int ms = 5) {
    cycle++;
    cx_mgr_poll(&mgr, ms);
  }
  template <class Pred>
  bool poll_until(Pred pred, int timeout_ms = 5000) {
    uint64_t end = cx_millis() + (uint64_t) timeout_ms;
    while (!pred()) {
      if (cx_millis() > end) return false;
      poll();
    }
    return true;
  }

  std::vector<int> codes(unsigned long id) const {
    std::vector<int> v;
    for (const Event &e : events)
      if (e.id == id) v.push_back(e.ev);
    return v;
  }
  int count(unsigned long id, int ev) const {
    int n = 0;
    for (const Event &e : events) n += e.id == id && e.ev == ev;
    return n;
  }
  const Event *first(unsigned long id, int ev) const {
    for (const Event &e : events)
      if (e.id == id && e.ev == ev) return &e;
    return nullptr;
  }
  // The first connection (other than `except`) that raised `ev`.
  unsigned long who(int ev, unsigned long except = 0) const {
    for (const Event &e : events)
      if (e.ev == ev && e.id != except) return e.id;
    return 0;
  }
  std::string received(unsigned long id) const {
    std::string s;
    for (const Event &e : events)
      if (e.id == id && e.ev == CX_EV_READ) s += e.data;
    return s;
  }
  cx_connection *find(unsigned long id) {
    for (cx_connection *c = mgr.conns; c != nullptr; c = c->next)
      if (c->id == id) return c;
    return nullptr;
  }
};

}  // namespace vt
