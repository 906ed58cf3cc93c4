// The operator API: HTTP with JSON bodies on 127.0.0.1 only, every request
// authenticated with "Authorization: Bearer <operator token>".
//
//   GET  /api/devices                  {"devices":[{"name","online","state","since",
//                                      "address","last_seen","fw_version","app","id",
//                                      "uptime"}]}: times in ms since the epoch (0:
//                                      none), uptime in s (null unless online and told)
//   POST /api/devices/NAME/call        body {"method":M[,"params":P][,"timeout":MS]}
//                                      -> the device's {"result":..} or {"error":..}
//   GET  /api/events?since=SEQ&device=NAME&method=GLOB&max=N&wait=MS
//                                      -> {"next":SEQ,"events":[...]}; with wait,
//                                         held until an event matches or MS pass
//
// Failures answer with an HTTP status and {"error":{"code":..,"message":..}}.
#pragma once

#include <stdint.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "cx.h"
#include "device_link.h"
#include "event_store.h"
#include "tarn.h"

namespace cloud {

class Console;

// %M printers of the API's JSON: a std::vector<DeviceRecord> pointer as the
// members of the devices array, one DeviceRecord pointer, one Event pointer.
int print_link_status(tarn_print_fn_t fn, void *fndata, const DeviceRecord &s);
int print_devices(tarn_print_fn_t fn, void *fndata, va_list *ap);
int print_link_status_arg(tarn_print_fn_t fn, void *fndata, va_list *ap);
int print_event_arg(tarn_print_fn_t fn, void *fndata, va_list *ap);

class OperatorApi {
 public:
  OperatorApi(std::string token, DeviceLinks &links, EventStore &events)
      : token_(std::move(token)), links_(links), events_(events) {}
  OperatorApi(const OperatorApi &) = delete;
  OperatorApi &operator=(const OperatorApi &) = delete;

  // Listens on 127.0.0.1:port (0: system-chosen).
  bool listen(cx_mgr *mgr, uint16_t port);
  uint16_t port() const { return port_; }
  // The web console shares the operator address; its page and socket
  // are served before the API's token check.
  void set_console(Console *console) { console_ = console; }
  // Answers waiting event requests that now have events; call after each
  // new event.
  void on_event();
  // Answers waiting event requests whose time is up, and closes the
  // connections that took too long for a request or sat idle too long.
  void tick();
  // Event requests waiting for events (the loop's thread only).
  size_t waiting() const { return waiters_.size(); }
  // A request must be whole within head_ms of its first byte (of the
  // accept, for the first one); a connection with nothing to do is closed
  // after idle_ms. At most max_conns connections are open: one more makes
  // the one without a request in progress that waited longest give way,
  // so that half-sent heads cannot keep operators out nor use up the
  // descriptors the devices and the files need.
  void set_limits(uint64_t head_ms, uint64_t idle_ms, size_t max_conns) {
    head_ms_ = head_ms, idle_ms_ = idle_ms, max_conns_ = max_conns;
  }
  static constexpr uint64_t kHeadMs = 10000, kIdleMs = 60000;
  static constexpr size_t kMaxConns = 256;

  static constexpr int kDefaultCallMs = 15000, kMaxCallMs = 300000, kMaxWaitMs = 60000;
  static constexpr size_t kDefaultMaxEvents = 1000;

 private:
  // One request: its connection and its place among the requests of that
  // connection. Replies leave in the order the requests came, whichever is
  // answered first (a call waits for its device, a listing does not).
  struct Ticket {
    unsigned long conn;
    uint64_t seq;
  };
  struct Waiter {
    Ticket ticket;
    uint64_t since;
    std::string device, method;
    size_t max;
    uint64_t deadline;  // mono_ms()
  };
  struct Answer {
    uint64_t seq = 0;
    bool ready = false;
    int status = 0;
    std::string json;
    const char *headers = nullptr;  // null: the JSON ones
  };

  struct Conn {
    uint64_t partial;  // mono_ms() its request began (0: none under way)
    uint64_t idle;     // mono_ms() it last had nothing to do
  };

  static void handler(cx_connection *c, int ev, void *ev_data, void *fn_data);
  void on_accept(cx_connection *c);
  bool busy(cx_connection *c) const;
  void on_request(cx_connection *c, cx_http_message *hm);
  void list_devices(const Ticket &t);
  void call(const Ticket &t, const std::string &device, cx_http_message *hm);
  void events(const Ticket &t, cx_http_message *hm);
  // Answers w if it has events or force is set; true when answered.
  bool answer(const Waiter &w, bool force);
  void reply(const Ticket &t, int status, const std::string &json, const char *headers = nullptr);

  std::string token_;
  DeviceLinks &links_;
  EventStore &events_;
  cx_mgr *mgr_ = nullptr;
  uint16_t port_ = 0;
  std::vector<Waiter> waiters_;
  std::map<unsigned long, std::deque<Answer>> answers_;  // by connection, in request order
  uint64_t next_seq_ = 1;
  std::map<cx_connection *, Conn> conns_;
  uint64_t head_ms_ = kHeadMs, idle_ms_ = kIdleMs;
  size_t max_conns_ = kMaxConns;
  uint64_t full_noted_ = 0;  // mono_ms() of the last note of the cap
  Console *console_ = nullptr;
};

}  // namespace cloud
