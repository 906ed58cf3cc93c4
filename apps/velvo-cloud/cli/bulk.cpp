/*
 * Runs one operation on many devices from a pool of threads and reports on each. bulk_call turns a
 * glob into a sorted name list with bulk_targets, wraps a single device call in a lambda and hands
 * both to run_bulk. There the workers claim list positions from a shared atomic counter, fill
 * their own result slot and raise the atomic totals, while the calling thread redraws the bar from
 * those totals. The slots have no lock, so they are read only after the workers are joined. An
 * interrupt stops further claims, and the table then covers the devices that were started.
 */
#include "bulk.h"

#include <ctype.h>
#include <fnmatch.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "command_util.h"
#include "cx.h"
#include "interrupt.h"
#include "json_util.h"
#include "progress.h"
#include "visible.h"

namespace cloud {
namespace {

// Counts one device's bytes into the fleet's.
class DeviceBytes : public BulkProgress {
 public:
  explicit DeviceBytes(std::atomic<long> *total) : total_(total) {}
  void bytes(long delta) override { *total_ += delta; }

 private:
  std::atomic<long> *total_;
};

// The result is at most max bytes, dots included: with max 100, a longer text keeps its first 97.
// max must be at least 3, since max - 3 is unsigned.
std::string shortened(const std::string &s, size_t max) {
  return s.size() <= max ? s : s.substr(0, max - 3) + "...";
}

}  // namespace

// Names that differ only in leading zeros, such as sim2 and sim02, compare as equal: neither is
// less than the other.
bool natural_less(const std::string &a, const std::string &b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isdigit((unsigned char) a[i]) && isdigit((unsigned char) b[j])) {
      size_t i2 = i, j2 = j;
      while (i2 < a.size() && isdigit((unsigned char) a[i2])) i2++;
      while (j2 < b.size() && isdigit((unsigned char) b[j2])) j2++;
      std::string na = a.substr(i, i2 - i), nb = b.substr(j, j2 - j);
      // Without leading zeros the longer run is the larger number, and runs of equal length
      // compare as text, so no run is too long for an integer type. For 2 against 10 the sizes 1
      // and 2 decide. A run of zeros alone becomes empty, as min() turns npos into the whole size.
      na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
      nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = i2, j = j2;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      i++, j++;
    }
  }
  // At least one name is used up here, and the one with less left comes first: sim before sim2.
  return a.size() - i < b.size() - j;
}

bool is_glob(const std::string &word) { return word.find_first_of("*?[") != std::string::npos; }

bool bulk_targets(const ApiClient &api, const std::string &glob, bool online_only,
                  std::vector<std::string> *names, std::string *err) {
  std::vector<DeviceRow> rows;
  if (!list_devices(api, &rows, err)) return false;
  names->clear();
  for (const DeviceRow &r : rows) {
    if (fnmatch(glob.c_str(), r.name.c_str(), 0) == 0 && (r.online || !online_only)) {
      names->push_back(r.name);
    }
  }
  std::sort(names->begin(), names->end(), natural_less);
  if (names->empty()) {
    *err = "no " + std::string(online_only ? "online " : "") + "device matches " + visible(glob) +
           " (velvo-cloud devices lists them)";
    return false;
  }
  return true;
}

int run_bulk(const char *command, const std::vector<std::string> &devices, long jobs,
             long total_bytes, const BulkOp &op, std::vector<BulkResult> *results_out) {
  std::vector<BulkResult> results(devices.size());
  std::atomic<size_t> next{0}, done{0}, failed{0};
  std::atomic<long> bytes{0};
  auto worker = [&] {
    // The interrupt is tested before next++, so a stopped worker claims no device. Each index goes
    // to one worker only, which is why results[i] needs no lock.
    for (size_t i; !interrupted() && (i = next++) < devices.size();) {
      BulkResult &r = results[i];
      r.device = devices[i];
      DeviceBytes progress(&bytes);
      uint64_t t0 = cx_millis();
      r.ok = op(r.device, &progress, &r.text);
      r.seconds = (double) (cx_millis() - t0) / 1000;
      // Raised before done, so that failed never lags behind for a reader that loads done first.
      if (!r.ok) failed++;
      done++;
    }
  };
  // No more threads than devices, and at least one job: 3 devices with 16 jobs start 3 threads,
  // while an empty list starts none.
  size_t n = std::min(devices.size(), (size_t) std::max(jobs, 1L));
  std::vector<std::thread> pool;
  for (size_t i = 0; i < n; i++) pool.emplace_back(worker);

  std::string label = std::string(command) + " " + std::to_string(devices.size()) + " devices";
  Progress bar(label, total_bytes > 0 ? total_bytes : (long) devices.size(), stderr,
               total_bytes > 0 ? "bytes" : "devices");
  uint64_t t0 = cx_millis();
  auto draw = [&] {
    std::string note = total_bytes > 0 ? std::to_string(done) + "/" +
                                             std::to_string(devices.size()) + " devices"
                                       : "";
    if (failed > 0) note += (note.empty() ? "" : ", ") + std::to_string(failed) + " failed";
    bar.set_note(note);
    if (total_bytes > 0) {
      bar.bytes(bytes);
    } else {
      bar.bytes((long) done);
    }
  };
  // Polling rather than joining at once keeps the bar moving. An interrupt leaves this loop early,
  // but the joins below still wait for the operations under way.
  while (done < devices.size() && !interrupted()) {
    draw();
    sleep_ms(100);
  }
  for (std::thread &t : pool) t.join();
  draw();
  // Workers that saw Ctrl-C end their device's operation and count as
  // done: the run was stopped all the same.
  bool stopped = interrupted();
  bar.finish(stopped ? "interrupted" : failed > 0 ? std::to_string(failed) + " failed" : "");

  printf("%-20s %-6s %8s  %s\n", "DEVICE", "RESULT", "TIME", "");
  for (const BulkResult &r : results) {
    if (r.device.empty()) continue;  // never started (interrupted)
    printf("%-20s %-6s %7.2fs  %s\n", r.device.c_str(), r.ok ? "ok" : "FAILED", r.seconds,
           visible(shortened(r.text, 100)).c_str());
  }
  // After the joins the totals are final. With 50 devices, 12 started and 2 failed, the line says
  // 10 of 50 ok, 2 failed, 38 not run.
  size_t ran = done;
  printf("%zu of %zu devices ok, %zu failed, %zu not run; %.1f s\n", ran - failed, devices.size(),
         (size_t) failed, devices.size() - ran, (double) (cx_millis() - t0) / 1000);
  fflush(stdout);
  if (results_out != nullptr) results_out->swap(results);
  // An interrupt outranks failures in the exit status.
  if (stopped) return kInterruptedStatus;
  return failed > 0 ? 1 : 0;
}

int bulk_call(const Args &a, const ApiClient &api, const std::string &glob,
              const std::string &method, const std::string &params, int timeout_ms) {
  // number() records its error in the object, so it needs a copy that is not const.
  Args args = a;
  long jobs = kDefaultJobs;
  if (!args.number("--jobs", kDefaultJobs, 1, 1000, &jobs)) return usage_error("call", args.error());
  std::vector<std::string> devices;
  std::string err, path = a.get("--path");
  if (!bulk_targets(api, glob, a.has("--online"), &devices, &err)) return failure("call", err);
  catch_interrupt();
  ApiClient client = api.interruptible(true);
  std::string label = "call " + method;
  // The lambda borrows client, path and the parameters by reference, which holds because run_bulk
  // joins its workers before it returns. The total of 0 makes the bar count devices.
  return run_bulk(label.c_str(), devices, jobs, 0,
                  [&](const std::string &device, BulkProgress *, std::string *text) {
                    std::string result;
                    if (!device_call(client, device, method, params, timeout_ms, &result, text)) {
                      return false;
                    }
                    *text = path.empty() ? json_compact(result) : json_raw(result, path.c_str());
                    if (text->empty()) {
                      *text = "the result has nothing at " + path;
                      return false;
                    }
                    return true;
                  });
}

}  // namespace cloud
