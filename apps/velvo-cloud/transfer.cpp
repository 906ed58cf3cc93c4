// File transfers and firmware updates in chunks over the device's
// JSON-RPC methods, with progress bars: get ("FS.Get"), put ("FS.Put")
// and ota ("OTA.Begin", "OTA.Write", "OTA.End").
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "commands.h"
#include "cx.h"
#include "data_dir.h"
#include "json_util.h"
#include "progress.h"

namespace cloud {
namespace {

constexpr long kDefaultChunk = 4096, kMaxChunk = 65536;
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

// The words and the API client common to the three commands.
struct Transfer {
  Transfer(int argc, char **argv) : args(argc, argv, 1, {"--data-dir", "--api", "--chunk"}, {}) {}
  // False after printing why the command cannot run; *status is its exit status.
  bool start(const char *command, size_t min_pos, size_t max_pos, const char *usage, int *status) {
    args.number("--chunk", kDefaultChunk, 1, kMaxChunk, &chunk);
    size_t n = args.positional().size();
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

  Args args;
  ApiClient api;
  long chunk = kDefaultChunk;
};

}  // namespace

int cmd_get(int argc, char **argv) {
  Transfer t(argc, argv);
  int status = 0;
  if (!t.start("get", 2, 3, "give DEVICE REMOTE [LOCAL]", &status)) return status;
  std::string device = t.args.pos(0), remote = t.args.pos(1);
  std::string local = t.args.pos(2, base_name(remote));
  std::string data, result, err;
  Progress bar("get " + remote, 0);
  for (long offset = 0;;) {
    std::string params = jprintf("{%Q:%Q,%Q:%ld,%Q:%ld}", "filename", remote.c_str(), "offset",
                                 offset, "len", t.chunk);
    std::string piece;
    long left = 0;
    if (!device_call(t.api, device, "FS.Get", params, kCallMs, &result, &err)) break;
    if (!decode_b64(json_raw(result, "$.data"), &piece) || !result_long(result, "$.left", &left)) {
      err = "the device's FS.Get reply is malformed";
      break;
    }
    data += piece;
    offset += (long) piece.size();
    bar.set_total(offset + (left > 0 ? left : 0));
    bar.bytes(offset);
    if (left <= 0) break;
    if (piece.empty()) {  // no progress although bytes are left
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
  Transfer t(argc, argv);
  int status = 0;
  if (!t.start("put", 2, 3, "give DEVICE LOCAL [REMOTE]", &status)) return status;
  std::string device = t.args.pos(0), local = t.args.pos(1);
  std::string remote = t.args.pos(2, base_name(local));
  std::string data, result, err;
  if (!read_file(local, &data)) {
    fprintf(stderr, "velvo-cloud put: cannot read %s\n", local.c_str());
    return 1;
  }
  Progress bar("put " + remote, (long) data.size());
  size_t offset = 0;
  do {  // an empty file still takes one call, which creates it
    size_t n = data.size() - offset < (size_t) t.chunk ? data.size() - offset : (size_t) t.chunk;
    std::string params = jprintf("{%Q:%Q,%Q:%V,%Q:%B}", "filename", remote.c_str(), "data", (int) n,
                                 data.data() + offset, "append", (int) (offset > 0));
    long written = -1;
    if (!device_call(t.api, device, "FS.Put", params, kCallMs, &result, &err)) break;
    if (!result_long(result, "$.written", &written) || written != (long) n) {
      err = "the device wrote " + std::to_string(written) + " of " + std::to_string(n) + " bytes";
      break;
    }
    offset += n;
    bar.bytes((long) offset);
  } while (offset < data.size());
  bar.finish(err.empty() ? "" : "failed: " + err);
  return err.empty() ? 0 : 1;
}

namespace {

// Follows the device's "State.Set" notifications for the update's percent.
class OtaProgress {
 public:
  OtaProgress(const ApiClient &api, std::string device, Progress *bar)
      : api_(api), device_(std::move(device)), bar_(bar) {}
  bool begin(std::string *err) { return events_from_now(api_, &next_, err); }
  // Reads what arrived (waiting up to wait_ms for something); shows the
  // latest percent. ended: the device reported the end (percent null).
  bool poll(int wait_ms, long done, std::string *err) {
    std::vector<std::string> events;
    if (!fetch_events(api_, next_, device_, "State.Set", wait_ms, 1000, &events, &next_, err)) {
      return false;
    }
    for (const std::string &e : events) {
      std::string pct = json_raw(e, "$.params.ota.percent");
      if (pct == "null") {
        ended_ = true;
      } else if (!pct.empty()) {
        last_ = atoi(pct.c_str());
        seen_ = true;
        bar_->percent(last_, done);
      }
    }
    return true;
  }
  bool seen() const { return seen_; }
  bool ended() const { return ended_; }
  int last() const { return last_; }

 private:
  const ApiClient &api_;
  std::string device_;
  Progress *bar_;
  uint64_t next_ = 0;
  bool seen_ = false, ended_ = false;
  int last_ = -1;
};

}  // namespace

int cmd_ota(int argc, char **argv) {
  Transfer t(argc, argv);
  int status = 0;
  if (!t.start("ota", 2, 2, "give DEVICE FILE", &status)) return status;
  std::string device = t.args.pos(0), file = t.args.pos(1);
  std::string image, result, err;
  if (!read_file(file, &image) || image.empty()) {
    fprintf(stderr, "velvo-cloud ota: cannot read %s (or it is empty)\n", file.c_str());
    return 1;
  }
  Progress bar("ota " + base_name(file), (long) image.size());
  OtaProgress progress(t.api, device, &bar);
  bool begun = false;
  if (progress.begin(&err) &&
      device_call(t.api, device, "OTA.Begin", jprintf("{%Q:%ld}", "size", (long) image.size()),
                  kCallMs, &result, &err)) {
    begun = true;
    progress.poll(0, 0, &err);
    for (size_t offset = 0; offset < image.size() && err.empty();) {
      size_t n =
          image.size() - offset < (size_t) t.chunk ? image.size() - offset : (size_t) t.chunk;
      long queued = -1;
      if (!device_call(t.api, device, "OTA.Write",
                       jprintf("{%Q:%V}", "data", (int) n, image.data() + offset), kCallMs, &result,
                       &err)) {
        break;
      }
      if (!result_long(result, "$.queued", &queued) || queued != (long) n) {
        err = "the device took " + std::to_string(queued) + " of " + std::to_string(n) + " bytes";
        break;
      }
      offset += n;
      // The device's percent notification comes before its reply.
      progress.poll(0, (long) offset, &err);
    }
  }
  if (begun) {
    std::string end_err;  // ends the update also after a failed write
    if (!device_call(t.api, device, "OTA.End", "", kCallMs, &result, &end_err) && err.empty()) {
      err = end_err;
    }
    for (int i = 0; i < 5 && err.empty() && !progress.ended(); i++) progress.poll(400, -1, &err);
  }
  if (err.empty() && !progress.seen()) err = "the device reported no progress";
  if (err.empty() && progress.last() != 100) {
    err = "the device reported " + std::to_string(progress.last()) + "% at the end";
  }
  bar.finish(err.empty() ? "" : "failed: " + err);
  return err.empty() ? 0 : 1;
}

}  // namespace cloud
