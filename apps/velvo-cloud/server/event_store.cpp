#include "event_store.h"

#include <stdio.h>
#include <stdlib.h>

#include "cx.h"
#include "visible.h"

namespace cloud {
namespace {

const char *kind_name(Event::Kind kind) {
  switch (kind) {
    case Event::kOnline: return "online";
    case Event::kOffline: return "offline";
    default: return "notification";
  }
}

}  // namespace

int print_event(tarn_print_fn_t fn, void *fndata, const Event &e) {
  int n =
      tarn_printf(fn, fndata, "{%Q:%lu,%Q:%ld,%Q:%Q,%Q:%Q", "seq", (unsigned long) e.seq, "time",
                  (long) e.time_ms, "device", e.device.c_str(), "event", kind_name(e.kind));
  // The method is the device's own text; its params came in made valid
  // (DeviceLinks), but a cut may end inside a character.
  if (e.kind == Event::kNotification && e.cut_from != 0) {
    n += tarn_printf(fn, fndata, ",%Q:%s,%Q:%s,%Q:true,%Q:%lu", "method",
                     json_quoted(e.method).c_str(), "params", json_quoted(e.params).c_str(), "cut",
                     "size", (unsigned long) e.cut_from);
  } else if (e.kind == Event::kNotification) {
    n += tarn_printf(fn, fndata, ",%Q:%s,%Q:%.*s", "method", json_quoted(e.method).c_str(),
                     "params", (int) e.params.size(), e.params.data());
  }
  return n + tarn_print_buf(fn, fndata, "}", 1);
}

EventStore::EventStore(std::string log_path, size_t capacity, long max_log, size_t max_bytes)
    : log_path_(std::move(log_path)), capacity_(capacity), max_log_(max_log), max_bytes_(max_bytes) {}

namespace {

size_t cost(const Event &e) { return sizeof(e) + e.device.size() + e.method.size() + e.params.size(); }

}  // namespace

uint64_t EventStore::add(Event::Kind kind, const std::string &device, const std::string &method,
                         const std::string &params) {
  Event e;
  e.seq = next_++;
  e.time_ms = (int64_t) cx_millis();
  e.kind = kind;
  e.device = device;
  e.method = method;
  e.params = params.empty() ? "null" : params;
  if (e.params.size() > kMaxParams) {
    // Cut where a character starts, so that the start is valid text.
    size_t keep = kMaxParams;
    while (keep > 0 && ((unsigned char) e.params[keep] & 0xc0) == 0x80) keep--;
    e.cut_from = e.params.size();
    e.params.resize(keep);
    e.params.shrink_to_fit();
  }
  bytes_ += cost(e);
  events_.push_back(std::move(e));
  while (events_.size() > 1 && (events_.size() > capacity_ || bytes_ > max_bytes_)) {
    bytes_ -= cost(events_.front());
    events_.pop_front();
  }
  const Event &kept = events_.back();
  log(kept);
  if (listener_) listener_(kept);
  return kept.seq;
}

std::vector<const Event *> EventStore::query(uint64_t since, std::string_view device,
                                             std::string_view method, size_t max) const {
  std::vector<const Event *> out;
  // Kept events carry consecutive numbers: the first one wanted is found
  // without a scan.
  size_t i = 0;
  if (!events_.empty() && since > events_.front().seq) i = (size_t) (since - events_.front().seq);
  for (; i < events_.size() && out.size() < max; i++) {
    const Event &e = events_[i];
    if (!device.empty() && e.device != device) continue;
    if (!method.empty() && (e.kind != Event::kNotification ||
                            !tarn_globmatch(method.data(), (int) method.size(), e.method.data(),
                                            (int) e.method.size()))) {
      continue;
    }
    out.push_back(&e);
  }
  return out;
}

void EventStore::log(const Event &e) {
  if (log_path_.empty()) return;
  FILE *fp = fopen(log_path_.c_str(), "a");
  if (fp == nullptr) return;
  char *line = nullptr;
  print_event(tarn_print_dynamic_buf, &line, e);
  if (line != nullptr) fprintf(fp, "%s\n", line);
  free(line);
  long size = ftell(fp);
  fclose(fp);
  if (size > max_log_) rename(log_path_.c_str(), (log_path_ + ".old").c_str());
}

}  // namespace cloud
