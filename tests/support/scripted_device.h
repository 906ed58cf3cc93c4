// A device as the cloud sees it, for tests and benchmarks: a WebSocket
// client over TLS on "/api/v2/rpc" with a bearer password, answering the
// cloud's calls from a script. It runs on the event manager it is given;
// the flags and the frames it keeps may be read from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cx.h"

namespace vt {

class ScriptedDevice {
 public:
  // One frame from the cloud: a call (method and id set), or a reply to
  // the device's own request.
  struct Call {
    std::string frame, method, params, id;  // params and id as JSON, "" when absent
  };
  // The frames the device sends back for one frame of the cloud, in order;
  // none: it stays silent. A null script answers nothing.
  using Script = std::function<std::vector<std::string>(const Call &)>;
  static std::string result(const Call &call, const std::string &json);
  static std::string error(const Call &call, int code, const std::string &message);
  static std::string notification(const std::string &method, const std::string &params);

  // ca: the CA the cloud's certificate is checked against (file or PEM).
  ScriptedDevice(std::string url, std::string ca, std::string password, Script script = nullptr);
  // The link, if still there, is dropped without its close events.
  ~ScriptedDevice();
  ScriptedDevice(const ScriptedDevice &) = delete;
  ScriptedDevice &operator=(const ScriptedDevice &) = delete;

  // These run on the manager's thread.
  bool connect(cx_mgr *mgr);
  void send(const std::string &frame);  // a text frame over the open link
  void close();                         // a close frame; the link ends after it
  size_t unsent() const;                // bytes still queued

  bool open() const { return open_; }
  bool opened_ever() const { return opened_ever_; }
  bool closed() const { return closed_; }
  // The status line of the upgrade's answer, "" before it came.
  std::string response_head() const;
  // Every frame the cloud sent, in order.
  std::vector<std::string> frames() const;
  size_t frames_with(const std::string &text) const;

 private:
  static void handler(cx_connection *c, int ev, void *ev_data, void *fn_data);
  void on_frame(cx_connection *c, const std::string &frame);

  std::string url_, ca_, password_;
  Script script_;
  cx_connection *conn_ = nullptr;  // the manager's thread only
  std::atomic<bool> open_{false}, opened_ever_{false}, closed_{false};
  mutable std::mutex mu_;
  std::string head_;
  std::vector<std::string> frames_;
};

}  // namespace vt
