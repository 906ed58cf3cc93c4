// The client side of the operator API, used by every sub-command but
// "serve": one HTTP request per call over cx_http_connect, waiting for
// the answer on an event manager of its own (so that several threads may
// each make their own requests).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "device_record.h"

namespace cloud {

struct ApiReply {
  int status = 0;  // HTTP status; 0 when no answer came (see error)
  std::string body;
  std::string error;  // why there is no answer, as the operator reads it
};

class ApiClient {
 public:
  ApiClient() = default;
  // token_from tells the operator where the token came from.
  ApiClient(std::string base_url, std::string token, std::string token_from = "")
      : base_(std::move(base_url)), token_(std::move(token)), token_from_(std::move(token_from)) {}

  ApiReply request(const char *method, const std::string &path, const std::string &body,
                   int timeout_ms) const;
  ApiReply get(const std::string &path, int timeout_ms = 10000) const {
    return request("GET", path, "", timeout_ms);
  }
  ApiReply post(const std::string &path, const std::string &body, int timeout_ms = 10000) const {
    return request("POST", path, body, timeout_ms);
  }
  // An interruptible client gives up waiting at Ctrl-C (interrupt.h).
  ApiClient interruptible(bool on) const {
    ApiClient c = *this;
    c.interruptible_ = on;
    return c;
  }
  const std::string &base() const { return base_; }
  const std::string &token() const { return token_; }

 private:
  std::string base_, token_, token_from_;
  bool interruptible_ = false;
};

// The client for the cloud serving the data directory: the API URL from
// its endpoints file (or api_url when given) and the operator token from
// token_file when given, else VELVO_CLOUD_TOKEN, else the directory's
// token file.
bool open_client(const std::string &data_dir, const std::string &api_url,
                 const std::string &token_file, ApiClient *client, std::string *err);

// One device call through the API. True with the result's JSON text;
// false with a message (the device's error reply, a result that reports
// failure, or why there is no answer;
// *answered tells which when given).
bool device_call(const ApiClient &api, const std::string &device, const std::string &method,
                 const std::string &params, int timeout_ms, std::string *result, std::string *err,
                 bool *answered = nullptr);

// One device of the listing (GET /api/devices).
struct DeviceRow : DeviceRecord {
  std::string json;  // the API's object for it
};
bool list_devices(const ApiClient &api, std::vector<DeviceRow> *rows, std::string *err);
// False with "unknown device NAME ..." when the cloud does not list it.
bool check_device(const ApiClient &api, const std::string &device, std::string *err);

// Events from seq since on (see the API); each a JSON object text.
bool fetch_events(const ApiClient &api, uint64_t since, const std::string &device,
                  const std::string &method, int wait_ms, size_t max,
                  std::vector<std::string> *events, uint64_t *next, std::string *err);

// The sequence number the next event will get: fetching from it shows
// only events that come from now on.
bool events_from_now(const ApiClient &api, uint64_t *next, std::string *err);

// A message for a failed API request.
std::string describe_failure(const ApiReply &r);

}  // namespace cloud
