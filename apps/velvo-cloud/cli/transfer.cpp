// File transfers and firmware updates in chunks over the device's
// JSON-RPC methods, with progress bars: get ("FS.Get"), put ("FS.Put")
// and ota ("OTA.Begin", "OTA.Write", "OTA.End"); put and ota also on many
// devices at once.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <vector>

#include "bulk.h"
#include "command_util.h"
#include "commands.h"
#include "cx.h"
#include "data_dir.h"
#include "interrupt.h"
#include "json_util.h"
#include "progress.h"
#include "secrets.h"

namespace cloud {
namespace {

constexpr long kDefaultChunk = 4096, kDefaultOtaChunk = 65536, kMaxChunk = 65536;
constexpr int kCallMs = 30000;  // a firmware chunk takes the device a second or more

std::string base_name(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Base64 text of a JSON string value, decoded; false when it is none.
bool decode_b64(const std::string &quoted, std::string *out) {
  std::string text;
  if (!json_string(quoted, "$", &text)) return false;
  out->assign(3 * (text.size() / 4) + 1, '\0');
  int n = text.empty() ? 0 : cx_base64_decode(text.data(), (int) text.size(), out->data());
  if (n == 0 && !text.empty()) return false;
  out->resize((size_t) n);
  return true;
}

// Whole-number member of a result, false when missing.
bool result_long(const std::string &result, const char *path, long *v) {
  double d = 0;
  if (!json_number(result, path, &d)) return false;
  *v = (long) d;
  return true;
}

size_t piece(size_t size, size_t offset, long chunk) {
  return size - offset < (size_t) chunk ? size - offset : (size_t) chunk;
}

// The words and the API client common to the three commands. DEVICE may
// be a glob, or left out with --all.
struct Transfer {
  Transfer(int argc, char **argv, long default_chunk)
      : args(argc, argv, 1, {"--chunk", "--jobs"}, {"--all", "--online", "--force"}),
        chunk(default_chunk) {}
  // False after printing why the command cannot run; *status is its exit status.
  bool start(const char *command, size_t min_pos, size_t max_pos, const char *usage, int *status) {
    long dflt = chunk;
    args.number("--chunk", dflt, 1, kMaxChunk, &chunk) &&
        args.number("--jobs", kDefaultJobs, 1, 1000, &jobs);
    pos = args.positional();
    if (args.has("--all")) pos.insert(pos.begin(), "*");
    size_t n = pos.size();
    if (!args.error().empty()) {
      *status = usage_error(command, args.error());
    } else if (n < min_pos || n > max_pos) {
      *status = usage_error(command, usage);
    } else if (!client_of(args, &api)) {
      *status = 1;
    } else {
      return true;
    }
    return false;
  }
  bool bulk() const { return args.has("--all") || is_glob(pos[0]); }

  Args args;
  ApiClient api;
  std::vector<std::string> pos;
  long chunk, jobs = kDefaultJobs;
};

// Writes data to the device's file remote, chunk by chunk; on_bytes gets
// each chunk's size once written. Stops between chunks at Ctrl-C.
bool put_file(const ApiClient &api, const std::string &device, const std::string &data,
              const std::string &remote, long chunk, const std::function<void(long)> &on_bytes,
              std::string *err) {
  std::string result;
  size_t offset = 0;
  do {  // an empty file still takes one call, which creates it
    if (interrupted()) {
      *err = "interrupted: " + remote + " on " + device + " holds the first " +
             std::to_string(offset) + " of " + std::to_string(data.size()) + " bytes";
      return false;
    }
    size_t n = piece(data.size(), offset, chunk);
    std::string params = jprintf("{%Q:%Q,%Q:%V,%Q:%B}", "filename", remote.c_str(), "data", (int) n,
                                 data.data() + offset, "append", (int) (offset > 0));
    long written = -1;
    if (!device_call(api, device, "FS.Put", params, kCallMs, &result, err)) return false;
    if (!result_long(result, "$.written", &written) || written != (long) n) {
      *err = "the device wrote " + std::to_string(written) + " of " + std::to_string(n) + " bytes";
      return false;
    }
    offset += n;
    on_bytes((long) n);
  } while (offset < data.size());
  return true;
}

// One firmware update. With follow, the device's "State.Set" percent is
// read after every chunk (for a bar); else only at the end, where every
// update checks that the device reported its progress up to 100 % and the
// end. Ctrl-C stops between chunks and ends the update on the device.
struct OtaJob {
  const std::string *image;
  std::string sha256;
  long chunk;
  bool force;
};

class OtaRun {
 public:
  OtaRun(const ApiClient &api, std::string device, const OtaJob &job)
      : api_(api), device_(std::move(device)), job_(job) {}

  bool run(bool follow, const std::function<void(int pct, long done)> &on_percent,
           const std::function<void(long)> &on_bytes, std::string *err) {
    on_percent_ = on_percent;
    std::string result;
    if (!events_from_now(api_, &next_, err)) return false;
    if (job_.force) {
      // Any answer ends the stale update, a failed check of its partial
      // image too; only a device that does not answer stops us.
      bool answered = false;
      if (!device_call(api_, device_, "OTA.End", "", kCallMs, &result, err, &answered) &&
          !answered) {
        return false;
      }
      err->clear();
    }
    std::string begin = jprintf("{%Q:%ld,%Q:%Q}", "size", (long) job_.image->size(), "sha256",
                                job_.sha256.c_str());
    if (!device_call(api_, device_, "OTA.Begin", begin, kCallMs, &result, err)) {
      if (err->find("already in progress") != std::string::npos) {
        *err = device_ + " is in the middle of another update (an ota that stopped?): "
                         "velvo-cloud ota --force ends it first";
      }
      return false;
    }
    if (follow) poll(0, 0, err);
    const std::string &image = *job_.image;
    size_t offset = 0;
    while (offset < image.size() && err->empty()) {
      if (interrupted()) {
        *err = "interrupted at " + std::to_string(offset * 100 / image.size()) + "%";
        break;
      }
      size_t n = piece(image.size(), offset, job_.chunk);
      long queued = -1;
      if (!device_call(api_, device_, "OTA.Write",
                       jprintf("{%Q:%V}", "data", (int) n, image.data() + offset), kCallMs,
                       &result, err)) {
        break;
      }
      if (!result_long(result, "$.queued", &queued) || queued != (long) n) {
        *err = "the device took " + std::to_string(queued) + " of " + std::to_string(n) + " bytes";
        break;
      }
      offset += n;
      on_bytes((long) n);
      // The device's percent notification comes before its reply.
      if (follow) poll(0, (long) offset, err);
    }
    // Ends the update also after a failed write, so that the next one can begin.
    std::string end_err;
    bool answered = false;
    bool ended = device_call(api_, device_, "OTA.End", "", kCallMs, &result, &end_err, &answered);
    if (!err->empty()) {
      // Any answer ends it, the failed check of a partial image too.
      *err += answered ? "; the update was ended on the device (OTA.End)"
                       : "; ending the update failed too: " + end_err;
      return false;
    }
    if (!ended) {
      *err = end_err;
      return false;
    }
    for (int i = 0; i < 10 && err->empty() && !ended_; i++) poll(300, -1, err);
    if (err->empty() && !seen_) *err = "the device reported no progress";
    if (err->empty() && last_ != 100) {
      *err = "the device reported " + std::to_string(last_) + "% at the end";
    }
    return err->empty();
  }

 private:
  // Reads what arrived (waiting up to wait_ms for something); shows the
  // latest percent; the end is a percent of null.
  void poll(int wait_ms, long done, std::string *err) {
    std::vector<std::string> events;
    if (!fetch_events(api_, next_, device_, "State.Set", wait_ms, 1000, &events, &next_, err)) {
      return;
    }
    for (const std::string &e : events) {
      std::string pct = json_raw(e, "$.params.ota.percent");
      if (pct == "null") {
        ended_ = true;
      } else if (!pct.empty()) {
        last_ = atoi(pct.c_str());
        seen_ = true;
        if (on_percent_) on_percent_(last_, done);
      }
    }
  }

  const ApiClient &api_;
  std::string device_;
  const OtaJob &job_;
  std::function<void(int, long)> on_percent_;
  uint64_t next_ = 0;
  bool seen_ = false, ended_ = false;
  int last_ = -1;
};

}  // namespace

int cmd_get(int argc, char **argv) {
  Transfer t(argc, argv, kDefaultChunk);
  int status = 0;
  if (!t.start("get", 2, 3, "give DEVICE REMOTE [LOCAL]", &status)) return status;
  if (t.bulk()) return usage_error("get", "reads from one device only");
  std::string device = t.pos[0], remote = t.pos[1];
  std::string local = t.pos.size() > 2 ? t.pos[2] : base_name(remote);
  std::string data, result, err;
  Progress bar("get " + remote, 0);
  for (long offset = 0;;) {
    std::string params = jprintf("{%Q:%Q,%Q:%ld,%Q:%ld}", "filename", remote.c_str(), "offset",
                                 offset, "len", t.chunk);
    std::string got;
    long left = 0;
    if (!device_call(t.api, device, "FS.Get", params, kCallMs, &result, &err)) break;
    if (!decode_b64(json_raw(result, "$.data"), &got) || !result_long(result, "$.left", &left)) {
      err = "the device's FS.Get reply is malformed";
      break;
    }
    data += got;
    offset += (long) got.size();
    bar.set_total(offset + (left > 0 ? left : 0));
    bar.bytes(offset);
    if (left <= 0) break;
    if (got.empty()) {  // no progress although bytes are left
      err = "the device sent no bytes at offset " + std::to_string(offset);
      break;
    }
  }
  if (err.empty() && local == "-") {
    fwrite(data.data(), 1, data.size(), stdout);
  } else if (err.empty()) {
    write_file(local, data, kSecretMode, &err);  // device files may hold secrets (velvo.cfg)
  }
  bar.finish(err.empty() ? "" : "failed: " + err);
  if (err.empty() && local != "-")
    fprintf(stderr, "saved %zu bytes to %s\n", data.size(), local.c_str());
  return err.empty() ? 0 : 1;
}

int cmd_put(int argc, char **argv) {
  Transfer t(argc, argv, kDefaultChunk);
  int status = 0;
  if (!t.start("put", 2, 3, "give DEVICE LOCAL [REMOTE]", &status)) return status;
  std::string local = t.pos[1];
  std::string remote = t.pos.size() > 2 ? t.pos[2] : base_name(local);
  std::string data, err;
  if (!read_file(local, &data)) return failure("put", "cannot read " + local);
  catch_interrupt();
  if (t.bulk()) {
    std::vector<std::string> devices;
    if (!bulk_targets(t.api, t.pos[0], t.args.has("--online"), &devices, &err)) {
      return failure("put", err);
    }
    return run_bulk(("put " + remote).c_str(), devices, t.jobs, (long) (data.size() * devices.size()),
                    [&](const std::string &device, BulkProgress *progress, std::string *text) {
                      bool ok = put_file(t.api, device, data, remote, t.chunk,
                                         [&](long n) { progress->bytes(n); }, text);
                      if (ok) *text = std::to_string(data.size()) + " bytes";
                      return ok;
                    });
  }
  Progress bar("put " + remote, (long) data.size());
  long done = 0;
  bool ok = put_file(t.api, t.pos[0], data, remote, t.chunk, [&](long n) { bar.bytes(done += n); },
                     &err);
  bar.finish(ok ? "" : "failed: " + err);
  return ok ? 0 : interrupted() ? kInterruptedStatus : 1;
}

int cmd_ota(int argc, char **argv) {
  Transfer t(argc, argv, kDefaultOtaChunk);
  int status = 0;
  if (!t.start("ota", 2, 2, "give DEVICE FILE", &status)) return status;
  std::string file = t.pos[1], image, err;
  if (!read_file(file, &image) || image.empty()) {
    return failure("ota", "cannot read " + file + " (or it is empty)");
  }
  OtaJob job{&image, sha256_hex(image), t.chunk, t.args.has("--force")};
  catch_interrupt();
  if (t.bulk()) {
    std::vector<std::string> devices;
    if (!bulk_targets(t.api, t.pos[0], t.args.has("--online"), &devices, &err)) {
      return failure("ota", err);
    }
    return run_bulk(("ota " + base_name(file)).c_str(), devices, t.jobs,
                    (long) (image.size() * devices.size()),
                    [&](const std::string &device, BulkProgress *progress, std::string *text) {
                      OtaRun run(t.api, device, job);
                      bool ok = run.run(false, nullptr, [&](long n) { progress->bytes(n); }, text);
                      if (ok) *text = std::to_string(image.size()) + " bytes, SHA-256 checked";
                      return ok;
                    });
  }
  Progress bar("ota " + base_name(file), (long) image.size());
  OtaRun run(t.api, t.pos[0], job);
  bool ok = run.run(true, [&](int pct, long done) { bar.percent(pct, done); }, [](long) {}, &err);
  bar.finish(ok ? "" : "failed: " + err);
  return ok ? 0 : interrupted() ? kInterruptedStatus : 1;
}

}  // namespace cloud
