// Operations on many devices at once: a glob of names (or --all) picks
// them, a pool of threads runs the operation on up to --jobs devices at a
// time, one bar shows the fleet's progress, and a table of every device's
// result and time ends it. The exit status is 1 if any device failed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "api_client.h"
#include "args.h"

namespace cloud {

inline constexpr long kDefaultJobs = 16;

// Names such as sim2 before sim10: runs of digits compare as numbers.
bool natural_less(const std::string &a, const std::string &b);

// Whether a DEVICE word is a glob (it holds *, ? or [).
bool is_glob(const std::string &word);

// The listed devices whose names match glob ("*": all), in natural order;
// only the online ones when online_only.
bool bulk_targets(const ApiClient &api, const std::string &glob, bool online_only,
                  std::vector<std::string> *names, std::string *err);

// The fleet's state while an operation runs; every call may come from any
// worker thread.
class BulkProgress {
 public:
  virtual ~BulkProgress() = default;
  // Bytes of the device's transfer are done (ota, put); 0 for calls.
  virtual void bytes(long delta) = 0;
};

struct BulkResult {
  std::string device;
  bool ok = false;
  std::string text;  // the result or the failure
  double seconds = 0;
};

// One device's share: true on success, with the text for the table.
using BulkOp = std::function<bool(const std::string &device, BulkProgress *progress,
                                  std::string *text)>;

// Runs op on every device, jobs at a time; total_bytes > 0 lets the bar
// count bytes rather than devices. Prints the bar and the table; returns
// the exit status (0, 1 if any failed, 130 when interrupted).
int run_bulk(const char *command, const std::vector<std::string> &devices, long jobs,
             long total_bytes, const BulkOp &op, std::vector<BulkResult> *results = nullptr);

// "call" on many devices: the table shows each result (or its value at
// --path).
int bulk_call(const Args &a, const ApiClient &api, const std::string &glob,
              const std::string &method, const std::string &params, int timeout_ms);

}  // namespace cloud
