// Everything the devices announce, kept in order: their notifications
// ("State.Set", "DB.NewData", ...) and the cloud's own record of links
// coming up and going down. The latest events are kept in memory for the
// operator API; all of them are appended to a log file as JSON lines.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn.h"

namespace cloud {

struct Event {
  enum Kind { kOnline, kOffline, kNotification };
  uint64_t seq = 0;     // from 1, increasing
  int64_t time_ms = 0;  // when the cloud received it
  Kind kind = kNotification;
  std::string device;
  std::string method;  // notifications: the method
  std::string params;  // notifications: the raw params JSON ("null" if absent)
  size_t cut_from = 0;  // params longer than kept: their size; params holds the start
};

class EventStore {
 public:
  static constexpr size_t kDefaultMemory = 32 * 1024 * 1024;
  static constexpr size_t kMaxParams = 64 * 1024;  // params kept of one notification

  // log_path "" keeps no file. The log is rotated to ".old" past max_log.
  // The latest events it holds (and ".old") are kept again at the start,
  // numbered on from there.
  // At most capacity events are kept, and at most max_bytes of them (the
  // newest event always); params longer than kMaxParams are kept cut.
  explicit EventStore(std::string log_path, size_t capacity = 10000,
                      long max_log = 4L * 1024 * 1024, size_t max_bytes = kDefaultMemory);

  // Assigns the sequence number and time, keeps the event, logs it and
  // calls the listener. Returns the sequence number.
  uint64_t add(Event::Kind kind, const std::string &device, const std::string &method = "",
               const std::string &params = "");
  uint64_t next_seq() const { return next_; }
  // Kept events from seq `since` on, of device (any when empty) and method
  // (a glob, any when empty; never matches link events), at most max.
  std::vector<const Event *> query(uint64_t since, std::string_view device, std::string_view method,
                                   size_t max) const;
  // Called after each add.
  void set_listener(std::function<void(const Event &)> fn) { listener_ = std::move(fn); }

 private:
  void log(const Event &e);
  void load_log();
  void keep(Event e);  // and drops the oldest past the bounds

  std::string log_path_;
  size_t capacity_;
  long max_log_;
  size_t max_bytes_;
  size_t bytes_ = 0;  // what the kept events hold
  std::deque<Event> events_;
  uint64_t next_ = 1;
  std::function<void(const Event &)> listener_;
};

// {"seq":..,"time":..,"device":..,"event":"online"|"offline"|"notification"
// [,"method":..,"params":..]}; params that were cut come as a string of
// their start, followed by "cut":true and "size" (of the params sent).
int print_event(tarn_print_fn_t fn, void *fndata, const Event &e);

}  // namespace cloud
