// What the operator commands share: the global options' data directory and
// API client, usage and failure messages, and the texts they print.
#include "command_util.h"

#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "cx.h"
#include "json_util.h"
#include "tarn.h"
#include "visible.h"

namespace cloud {
namespace {

std::string clock_text(int64_t ms, bool with_ms) {
  time_t t = (time_t) (ms / 1000);
  struct tm tm;
  // The _r form fills the caller's struct and so shares no static buffer between threads.
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof(buf), "%H:%M:%S", &tm);
  std::string s = buf;
  if (with_ms) {
    snprintf(buf, sizeof(buf), ".%03d", (int) (ms % 1000));
    s += buf;
  }
  return s;
}

}  // namespace

std::string data_dir_of(const Args &a) {
  // The option wins over the environment even when its value is empty, because has() only asks
  // whether it was given.
  if (a.has("--data-dir")) return a.get("--data-dir");
  const char *env = getenv("VELVO_CLOUD_DIR");
  return env != nullptr ? env : "";
}

bool client_of(const Args &a, ApiClient *api) {
  std::string dir = data_dir_of(a), err;
  // Only the lack of both a directory and --api stops here, before open_client is tried.
  if (dir.empty() && !a.has("--api")) {
    fprintf(stderr, "velvo-cloud: %s\n", kNeedDir);
    return false;
  }
  if (!open_client(dir, a.get("--api"), a.get("--token-file"), api, &err)) {
    fprintf(stderr, "velvo-cloud: %s\n", err.c_str());
    return false;
  }
  return true;
}

int usage_error(const char *command, const std::string &message) {
  fprintf(stderr, "velvo-cloud %s: %s (see velvo-cloud help %s)\n", command, message.c_str(),
          command);
  return 2;
}

int failure(const char *command, const std::string &message) {
  fprintf(stderr, "velvo-cloud %s: %s\n", command, message.c_str());
  return 1;
}

bool name_matches(const std::string &glob, const std::string &name) {
  // An empty glob is what commands pass when the optional GLOB word is left out, and it has to
  // select every device.
  return glob.empty() || fnmatch(glob.c_str(), name.c_str(), 0) == 0;
}

std::string event_line(const std::string &e) {
  double time_ms = 0;
  json_number(e, "$.time", &time_ms);
  // The time arrives as a double, which holds whole milliseconds exactly up to 2^53, far beyond
  // present dates.
  std::string line = clock_text((int64_t) time_ms, true) + "  " + json_string(e, "$.device") + "  ";
  std::string kind = json_string(e, "$.event");
  if (kind != "notification") return visible(line + kind);
  return visible(line + json_string(e, "$.method") + " " + json_raw(e, "$.params"));
}

// The second unit is padded to two digits so that columns line up: 273600 s gives "3d 04h". Values
// below 60, negative ones included, take the first branch.
std::string duration_text(long s) {
  char buf[32];
  if (s < 60) {
    snprintf(buf, sizeof(buf), "%lds", s);
  } else if (s < 3600) {
    snprintf(buf, sizeof(buf), "%ldm %02lds", s / 60, s % 60);
  } else if (s < 86400) {
    snprintf(buf, sizeof(buf), "%ldh %02ldm", s / 3600, s % 3600 / 60);
  } else {
    snprintf(buf, sizeof(buf), "%ldd %02ldh", s / 86400, s % 86400 / 3600);
  }
  return buf;
}

std::string seen_text(int64_t seen_ms) {
  // Zero or less means never seen, so it must be caught before an age is worked out from it.
  if (seen_ms <= 0) return "-";
  int64_t ago = ((int64_t) cx_millis() - seen_ms) / 1000;
  return ago < 2 ? "now" : duration_text((long) ago) + " ago";
}

void print_pretty(const std::string &json) {
  // Made safe before the indenting, so the fallback below prints the same safe text.
  std::string safe = json_visible(json);
  char *out = nullptr;
  if (tarn_pretty(safe.data(), (int) safe.size(), "  ", tarn_print_dynamic_buf, &out) > 0 &&
      out != nullptr) {
    printf("%s\n", out);
  } else {
    printf("%s\n", safe.c_str());
  }
  free(out);
}

// Decoding drops the quotes and escapes, so the decoded text goes through visible() before it
// reaches the terminal.
void print_value(const std::string &json) {
  std::string s;
  if (!json.empty() && json[0] == '"' && json_string(json, "$", &s)) {
    printf("%s\n", visible(s).c_str());
  } else {
    print_pretty(json);
  }
}

void sleep_ms(int ms) {
  // nanosleep wants the nanoseconds below one second, hence the split: 1500 ms becomes 1 s and
  // 500000000 ns. A signal can end the sleep early, so callers should test their condition again,
  // as the loop in run_bulk does.
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

}  // namespace cloud
