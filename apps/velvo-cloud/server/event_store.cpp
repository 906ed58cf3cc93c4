#include "event_store.h"

#include <stdio.h>
#include <stdlib.h>

#include "cx.h"
#include "json_util.h"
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

namespace {

size_t cost(const Event &e) { return sizeof(e) + e.device.size() + e.method.size() + e.params.size(); }

// An event as print_event wrote it to the log; false for any other line.
bool parse_logged(std::string_view line, Event *e) {
  double seq = 0, time = 0, size = 0;
  std::string kind;
  if (!json_number(line, "$.seq", &seq) || seq < 1 || !json_number(line, "$.time", &time) ||
      !json_string(line, "$.device", &e->device) || !json_string(line, "$.event", &kind)) {
    return false;
  }
  e->seq = (uint64_t) seq;
  e->time_ms = (int64_t) time;
  e->kind = kind == "online" ? Event::kOnline : kind == "offline" ? Event::kOffline : Event::kNotification;
  if (e->kind != Event::kNotification) return kind == "online" || kind == "offline";
  e->method = json_string(line, "$.method");
  if (json_number(line, "$.size", &size) && json_raw(line, "$.cut") == "true") {
    e->cut_from = (size_t) size;  // params holds the start, as a string
    return json_string(line, "$.params", &e->params);
  }
  e->params = json_raw(line, "$.params");
  return !e->params.empty();
}

}  // namespace

EventStore::EventStore(std::string log_path, size_t capacity, long max_log, size_t max_bytes)
    : log_path_(std::move(log_path)), capacity_(capacity), max_log_(max_log), max_bytes_(max_bytes) {
  if (!log_path_.empty()) load_log();
}

// The latest events of an earlier run, from the log and the part rotated
// before it: numbered on from the first one kept, so that numbers stay
// consecutive (query relies on that) even across logs of older versions.
void EventStore::load_log() {
  for (const std::string &path : {log_path_ + ".old", log_path_}) {
    FILE *fp = fopen(path.c_str(), "r");
    if (fp == nullptr) continue;
    char *line = nullptr;
    size_t size = 0;
    ssize_t n;
    while ((n = getline(&line, &size, fp)) > 0) {
      Event e;
      if (!parse_logged(std::string_view(line, (size_t) n), &e)) continue;
      if (next_ == 1) next_ = e.seq;
      e.seq = next_++;
      keep(std::move(e));
    }
    free(line);
    fclose(fp);
  }
}

void EventStore::keep(Event e) {
  bytes_ += cost(e);
  events_.push_back(std::move(e));
  while (events_.size() > 1 && (events_.size() > capacity_ || bytes_ > max_bytes_)) {
    bytes_ -= cost(events_.front());
    events_.pop_front();
  }
}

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
  keep(std::move(e));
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
