/*
 * Holds one outgoing WebSocket link and answers what arrives on it. connect() registers handler()
 * with the manager; polling then feeds it events, and messages pass to on_frame(), which records
 * the frame, runs the script and sends its answers in order. conn_ belongs to the manager's thread
 * and turns null on the close event, so send(), close() and unsent() check it first. head_ and
 * frames_ are guarded by mu_, and the flags are atomic, for readers on other threads.
 */
#include "scripted_device.h"

#include <utility>

#include "tarn.h"

namespace vt {

namespace {

// Returns the JSON text at path unchanged, quotes included for a string, so an id can be echoed
// whatever its type.
std::string raw(const std::string &json, const char *path) {
  const char *tok = nullptr;
  int len = 0;
  if (tarn_find(json.data(), (int) json.size(), path, &tok, &len) == TARN_TOKEN_NONE) return "";
  return std::string(tok, (size_t) len);
}

std::string text(const std::string &json, const char *path) {
  char buf[256];
  int n = tarn_get_string(json.data(), (int) json.size(), path, buf, sizeof(buf));
  return n < 0 ? "" : std::string(buf, (size_t) n);
}

// tarn_aprintf allocates the text, so it is copied and freed here; should that fail, an empty JSON
// string keeps the frame well-formed.
std::string quote(const std::string &s) {
  char *out = tarn_aprintf("%.*Q", (int) s.size(), s.c_str());
  std::string q = out != nullptr ? out : "\"\"";
  free(out);
  return q;
}

}  // namespace

std::string ScriptedDevice::result(const Call &call, const std::string &json) {
  return "{\"id\":" + call.id + ",\"result\":" + (json.empty() ? "null" : json) + "}";
}

std::string ScriptedDevice::error(const Call &call, int code, const std::string &message) {
  return "{\"id\":" + call.id + ",\"error\":{\"code\":" + std::to_string(code) +
         ",\"message\":" + quote(message) + "}}";
}

std::string ScriptedDevice::notification(const std::string &method, const std::string &params) {
  return "{\"method\":" + quote(method) + ",\"params\":" + params + "}";
}

ScriptedDevice::ScriptedDevice(std::string url, std::string ca, std::string password,
                               Script script)
    : url_(std::move(url)), ca_(std::move(ca)), password_(std::move(password)),
      script_(std::move(script)) {}

ScriptedDevice::~ScriptedDevice() {
  if (conn_ != nullptr) {
    conn_->fn = nullptr;  // its close comes after this object is gone
    conn_->is_closing = 1;
  }
}

bool ScriptedDevice::connect(cx_mgr *mgr) {
  conn_ = cx_ws_connect(mgr, url_.c_str(), handler, this, "Authorization: Bearer %s\r\n",
                        password_.c_str());
  // No close event will follow when there is no connection, so closed_ is set here for anyone
  // waiting on it.
  if (conn_ == nullptr) closed_ = true;
  return conn_ != nullptr;
}

void ScriptedDevice::send(const std::string &frame) {
  if (conn_ != nullptr) cx_ws_send(conn_, frame.data(), frame.size(), CX_WS_OP_TEXT);
}

void ScriptedDevice::close() {
  if (conn_ == nullptr) return;
  cx_ws_send(conn_, "", 0, CX_WS_OP_CLOSE);
  conn_->is_draining = 1;
}

size_t ScriptedDevice::unsent() const { return conn_ == nullptr ? 0 : conn_->send.len; }

std::string ScriptedDevice::response_head() const {
  std::lock_guard<std::mutex> lock(mu_);
  return head_;
}

std::vector<std::string> ScriptedDevice::frames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return frames_;
}

size_t ScriptedDevice::frames_with(const std::string &needle) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const std::string &f : frames_) n += f.find(needle) != std::string::npos;
  return n;
}

void ScriptedDevice::handler(cx_connection *c, int ev, void *ev_data, void *fn_data) {
  ScriptedDevice *self = static_cast<ScriptedDevice *>(fn_data);
  if (ev == CX_EV_CONNECT) {
    cx_tls_opts opts = {};
    opts.ca = self->ca_.c_str();
    opts.srvname = cx_str_s("localhost");
    cx_tls_init(c, &opts);
  } else if (ev == CX_EV_READ && !c->is_websocket) {
    // Until the upgrade is done the bytes are plain HTTP; only the first line of the first read is
    // kept.
    std::lock_guard<std::mutex> lock(self->mu_);
    std::string got((const char *) c->recv.buf, c->recv.len);
    if (self->head_.empty()) self->head_ = got.substr(0, got.find("\r\n"));
  } else if (ev == CX_EV_WS_OPEN) {
    self->open_ = true;
    self->opened_ever_ = true;
  } else if (ev == CX_EV_WS_MSG) {
    cx_ws_message *wm = static_cast<cx_ws_message *>(ev_data);
    self->on_frame(c, std::string(wm->data.ptr, wm->data.len));
  } else if (ev == CX_EV_CLOSE) {
    self->conn_ = nullptr;
    self->open_ = false;
    self->closed_ = true;
  }
}

void ScriptedDevice::on_frame(cx_connection *c, const std::string &frame) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    frames_.push_back(frame);
  }
  // The lock is released by now, so the script may itself call frames() or frames_with() without a
  // deadlock.
  if (!script_) return;
  Call call{frame, text(frame, "$.method"), raw(frame, "$.params"), raw(frame, "$.id")};
  for (const std::string &out : script_(call)) {
    // The script may have closed the link, so the rest of its answers is dropped.
    if (c->is_closing || c->is_draining) break;
    cx_ws_send(c, out.data(), out.size(), CX_WS_OP_TEXT);
  }
}

}  // namespace vt
