#include "api_client.h"

#include "cx.h"
#include "data_dir.h"
#include "json_util.h"
#include "tarn.h"

namespace cloud {
namespace {

struct Exchange {
  std::string request;
  ApiReply reply;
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
    case CX_EV_ERROR: x->reply.error = static_cast<const char *>(ev_data); break;
    case CX_EV_CLOSE:
      if (x->reply.error.empty()) x->reply.error = "connection closed without an answer";
      x->done = true;
      break;
    default: break;
  }
}

// Percent-encodes one path segment or query value. A byte grows to three at most (%XX) and one
// more byte leaves room for a terminator, so a 2-byte name gets a 7-byte buffer.
std::string encoded(const std::string &s) {
  std::vector<char> buf(3 * s.size() + 1);
  size_t n = cx_url_encode(s.data(), s.size(), buf.data(), buf.size());
  return std::string(buf.data(), n);
}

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
  cx_mgr mgr;
  cx_mgr_init(&mgr);
  if (cx_http_connect(&mgr, base_.c_str(), on_event, &x) == nullptr) {
    x.reply.error = "cannot connect";
    x.done = true;
  }
  uint64_t deadline = cx_millis() + (uint64_t) timeout_ms;
  while (!x.done && cx_millis() < deadline) cx_mgr_poll(&mgr, 50);
  if (!x.done) x.reply.error = "no answer in time";
  x.done = true;  // the close that cx_mgr_free raises changes nothing now
  cx_mgr_free(&mgr);
  return x.reply;
}

std::string describe_failure(const ApiReply &r) {
  if (r.status == 0) return r.error;
  std::string message;
  if (json_string(r.body, "$.error.message", &message)) return message;
  return "HTTP status " + std::to_string(r.status);
}

bool open_client(const std::string &data_dir, const std::string &api_url, ApiClient *client,
                 std::string *err) {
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
  std::string token = operator_token_of(data_dir);
  if (token.empty()) {
    *err = "no operator token: set VELVO_CLOUD_TOKEN or give the cloud's --data-dir";
    return false;
  }
  *client = ApiClient(url, token);
  return true;
}

bool device_call(const ApiClient &api, const std::string &device, const std::string &method,
                 const std::string &params, int timeout_ms, std::string *result, std::string *err) {
  std::string body = params.empty()
                         ? jprintf("{%Q:%Q,%Q:%d}", "method", method.c_str(), "timeout", timeout_ms)
                         : jprintf("{%Q:%Q,%Q:%.*s,%Q:%d}", "method", method.c_str(), "params",
                                   (int) params.size(), params.data(), "timeout", timeout_ms);
  ApiReply r = api.post("/api/devices/" + encoded(device) + "/call", body, timeout_ms + 5000);
  if (r.status != 200) {
    *err = describe_failure(r);
    return false;
  }
  *result = json_raw(r.body, "$.result");
  if (!result->empty()) return true;
  double code = 0;
  json_number(r.body, "$.error.code", &code);
  *err = method + " failed: " + std::to_string((long) code) + " " +
         json_string(r.body, "$.error.message");
  std::string data = json_raw(r.body, "$.error.data");
  if (!data.empty()) *err += " " + data;
  return false;
}

// Asks for no events (max 0) and no waiting, and keeps only the $.next of the reply.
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
  events->clear();
  const char *p = nullptr;
  int len = 0;
  if (tarn_find(r.body.data(), (int) r.body.size(), "$.events", &p, &len) != '[') return true;
  int off = 0, voff = 0, vlen = 0;
  while ((off = tarn_next(p, len, off, nullptr, nullptr, &voff, &vlen, nullptr)) > 0) {
    events->emplace_back(p + voff, (size_t) vlen);
  }
  return true;
}

}  // namespace cloud
