#include "api_client.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "cx.h"
#include "data_dir.h"
#include "interrupt.h"
#include "json_util.h"
#include "tarn.h"
#include "visible.h"

namespace cloud {
namespace {

struct Exchange {
  std::string request;
  ApiReply reply;
  int connect_errno = 0;  // why the connection failed, 0 if it did not
  bool dns_failed = false;
  bool done = false;
};

void on_event(cx_connection *c, int ev, void *ev_data, void *fn_data) {
  Exchange *x = static_cast<Exchange *>(fn_data);
  if (x->done) return;
  switch (ev) {
    case CX_EV_CONNECT: cx_send(c, x->request.data(), x->request.size()); break;
    case CX_EV_HTTP_MSG: {
      cx_http_message *hm = static_cast<cx_http_message *>(ev_data);
      x->reply.status = cx_http_status(hm);
      x->reply.body.assign(hm->body.ptr != nullptr ? hm->body.ptr : "", hm->body.len);
      x->done = true;
      c->is_draining = 1;
      break;
    }
    case CX_EV_ERROR:
      if (c->is_resolving || strstr(static_cast<const char *>(ev_data), "DNS") != nullptr) {
        x->dns_failed = true;
      } else if (c->is_connecting) {
        int err = 0;
        socklen_t len = sizeof(err);
        getsockopt(CX_FD(c), SOL_SOCKET, SO_ERROR, &err, &len);
        x->connect_errno = err != 0 ? err : ECONNREFUSED;
      }
      x->reply.error = static_cast<const char *>(ev_data);
      break;
    case CX_EV_CLOSE: x->done = true; break;
    default: break;
  }
}

std::string encoded(const std::string &s) {
  std::vector<char> buf(3 * s.size() + 1);
  size_t n = cx_url_encode(s.data(), s.size(), buf.data(), buf.size());
  return std::string(buf.data(), n);
}

// Why a result the method documents as a failure (Sys.Set's -1) failed;
// "" for any other result.
std::string reported_failure(const std::string &method, const std::string &params,
                             const std::string &result) {
  double code = 0;
  if (method != "Sys.Set" || !json_number(result, "$.result", &code) || code != -1) return "";
  // The device says only that it kept nothing; the parameters tell why.
  std::string name, value;
  json_string(params, "$.name", &name);
  bool has_value = json_string(params, "$.value", &value);
  std::string why;
  if (name.find_first_of(" \t\r\n\v\f") != std::string::npos) {
    why = "the name \"" + visible(name) + "\" holds white space";
  } else if (has_value && value.find_first_of("\r\n") != std::string::npos) {
    why = "the value holds a line break";
  } else {
    why = "the device could not write its configuration file (its log tells why)";
  }
  return "Sys.Set failed (result -1): " + why;
}

const char kServeHint[] = "is 'velvo-cloud serve' running?";

}  // namespace

ApiReply ApiClient::request(const char *method, const std::string &path, const std::string &body,
                            int timeout_ms) const {
  Exchange x;
  cx_str host = cx_url_host(base_.c_str());
  x.request = std::string(method) + " " + path +
              " HTTP/1.1\r\nHost: " + std::string(host.ptr != nullptr ? host.ptr : "", host.len) +
              "\r\nAuthorization: Bearer " + token_ +
              "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body;
  bool is_http = base_.compare(0, 7, "http://") == 0 || base_.compare(0, 8, "https://") == 0;
  cx_mgr mgr;
  cx_mgr_init(&mgr);
  if (!is_http || host.len == 0 || cx_http_connect(&mgr, base_.c_str(), on_event, &x) == nullptr) {
    x.reply.error = "the API URL " + base_ + " is not an http://HOST:PORT URL";
    x.done = true;
  }
  uint64_t deadline = cx_millis() + (uint64_t) timeout_ms;
  while (!x.done && cx_millis() < deadline && !(interruptible_ && interrupted())) {
    cx_mgr_poll(&mgr, 50);
  }
  if (x.reply.status == 0) {
    if (x.connect_errno == ECONNREFUSED) {
      x.reply.error = "no cloud at " + base_ + ": " + kServeHint;
    } else if (x.connect_errno != 0) {
      x.reply.error = "cannot connect to " + base_ + ": " + strerror(x.connect_errno);
    } else if (x.dns_failed) {
      x.reply.error = "cannot find the host of " + base_;
    } else if (interruptible_ && interrupted()) {
      x.reply.error = "interrupted";
    } else if (!x.done) {
      x.reply.error = "no answer from the cloud at " + base_ + " in " +
                      std::to_string((timeout_ms + 999) / 1000) + " s";
    } else if (is_http && x.reply.error.empty()) {
      x.reply.error = "the cloud at " + base_ + " closed the connection without an answer";
    }
  }
  if (x.reply.status == 401) {
    x.reply.error = "the cloud refused the operator token" +
                    (token_from_.empty() ? std::string() : " from " + token_from_);
  }
  x.done = true;  // the close that cx_mgr_free raises changes nothing now
  cx_mgr_free(&mgr);
  return x.reply;
}

std::string describe_failure(const ApiReply &r) {
  if (r.status == 0) return r.error;
  std::string message;
  if (r.status == 401) return r.error;
  if (json_string(r.body, "$.error.message", &message)) return visible(message);
  return "HTTP status " + std::to_string(r.status);
}

bool open_client(const std::string &data_dir, const std::string &api_url,
                 const std::string &token_file, ApiClient *client, std::string *err) {
  std::string url = api_url;
  if (url.empty()) {
    std::string text;
    Endpoints ep;
    if (!read_file(join(data_dir, kEndpointsFile), &text) || !parse_endpoints(text, &ep)) {
      *err = "no cloud is serving " + data_dir + " (start one with: velvo-cloud serve --data-dir " +
             data_dir + ")";
      return false;
    }
    url = ep.api;
  }
  std::string token, from;
  const char *env = getenv("VELVO_CLOUD_TOKEN");
  if (!token_file.empty()) {
    from = "--token-file " + token_file;
    if (!read_file(token_file, &token)) {
      *err = "cannot read the token file " + token_file + ": " + strerror(errno);
      return false;
    }
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' '))
      token.pop_back();
  } else {
    token = operator_token_of(data_dir);
    from = env != nullptr && *env != '\0' ? "VELVO_CLOUD_TOKEN" : join(data_dir, kTokenFile);
  }
  if (token.empty()) {
    *err = "no operator token: give --token-file FILE, set VELVO_CLOUD_TOKEN or give the "
           "cloud's --data-dir";
    return false;
  }
  *client = ApiClient(url, token, from);
  return true;
}

bool device_call(const ApiClient &api, const std::string &device, const std::string &method,
                 const std::string &params, int timeout_ms, std::string *result, std::string *err,
                 bool *answered) {
  if (answered != nullptr) *answered = false;
  std::string body = params.empty()
                         ? jprintf("{%Q:%Q,%Q:%d}", "method", method.c_str(), "timeout", timeout_ms)
                         : jprintf("{%Q:%Q,%Q:%.*s,%Q:%d}", "method", method.c_str(), "params",
                                   (int) params.size(), params.data(), "timeout", timeout_ms);
  ApiReply r = api.post("/api/devices/" + encoded(device) + "/call", body, timeout_ms + 5000);
  if (r.status == 404) {
    *err = "unknown device " + device + " (velvo-cloud devices lists them)";
    return false;
  }
  if (r.status == 409) {
    *err = device + " is offline";
    return false;
  }
  if (r.status != 200) {
    *err = describe_failure(r);
    return false;
  }
  if (answered != nullptr) *answered = true;
  *result = json_raw(r.body, "$.result");
  if (!result->empty()) {
    *err = reported_failure(method, params, *result);
    return err->empty();
  }
  double code = 0;
  json_number(r.body, "$.error.code", &code);
  std::string message = json_string(r.body, "$.error.message");
  *err = method + " failed: " + std::to_string((long) code) + " " + visible(message);
  std::string data = json_raw(r.body, "$.error.data"), file = json_string(data, "$.file");
  double errno_value = 0;
  if (json_number(data, "$.errno", &errno_value)) {  // a file operation of the device
    // Its message names the file in words; an older device's says only "fail".
    if (message.find(file) == std::string::npos) {
      *err += ": " + visible(file) + ": " + strerror((int) errno_value);
    }
  } else if (!data.empty()) {
    *err += " " + json_visible(data);
  }
  return false;
}

bool list_devices(const ApiClient &api, std::vector<DeviceRow> *rows, std::string *err) {
  ApiReply r = api.get("/api/devices");
  if (r.status != 200 || tarn_find(r.body.data(), (int) r.body.size(), "$.devices", nullptr,
                                   nullptr) != '[') {
    *err = r.status == 200 ? "the cloud's device list is malformed" : describe_failure(r);
    return false;
  }
  rows->clear();
  for (const std::string &d : json_elements(r.body, "$.devices")) {
    DeviceRow row;
    int online = 0;
    double since = 0, seen = 0, uptime = -1;
    tarn_get_bool(d.data(), (int) d.size(), "$.online", &online);
    json_number(d, "$.since", &since);
    json_number(d, "$.last_seen", &seen);
    json_number(d, "$.uptime", &uptime);
    row.name = json_string(d, "$.name");
    row.online = online != 0;
    row.since_ms = (int64_t) since;
    row.last_seen_ms = (int64_t) seen;
    row.address = json_string(d, "$.address");
    row.fw_version = json_string(d, "$.fw_version");
    row.app = json_string(d, "$.app");
    row.id = json_string(d, "$.id");
    row.uptime = (long) uptime;
    row.json = d;
    rows->push_back(std::move(row));
  }
  return true;
}

bool check_device(const ApiClient &api, const std::string &device, std::string *err) {
  std::vector<DeviceRow> rows;
  if (!list_devices(api, &rows, err)) return false;
  for (const DeviceRow &r : rows) {
    if (r.name == device) return true;
  }
  *err = "unknown device " + visible(device) + " (velvo-cloud devices lists them)";
  return false;
}

bool events_from_now(const ApiClient &api, uint64_t *next, std::string *err) {
  std::vector<std::string> none;
  return fetch_events(api, 1, "", "", 0, 0, &none, next, err);
}

bool fetch_events(const ApiClient &api, uint64_t since, const std::string &device,
                  const std::string &method, int wait_ms, size_t max,
                  std::vector<std::string> *events, uint64_t *next, std::string *err) {
  std::string path = "/api/events?since=" + std::to_string(since) + "&max=" + std::to_string(max) +
                     "&wait=" + std::to_string(wait_ms);
  if (!device.empty()) path += "&device=" + encoded(device);
  if (!method.empty()) path += "&method=" + encoded(method);
  ApiReply r = api.get(path, wait_ms + 10000);
  double n = 0;
  if (r.status != 200 || !json_number(r.body, "$.next", &n)) {
    *err = describe_failure(r);
    return false;
  }
  *next = (uint64_t) n;
  *events = json_elements(r.body, "$.events");
  return true;
}

}  // namespace cloud
