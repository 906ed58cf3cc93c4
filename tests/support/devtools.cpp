/*
 * Launches Chromium, finds its DevTools address in the profile directory and exchanges JSON
 * messages with it over one WebSocket. command() sends a numbered frame and polls the manager
 * until handler() and on_message() have stored the matching reply; send() does the same for the
 * attached page, and navigation, scripts, file inputs and screenshots are built on it. Messages
 * without an id are events, of which the error reports are collected. Everything runs on the
 * caller's thread, and start() must have succeeded before the page can be used.
 */
#include "devtools.h"

#include <signal.h>
#include <stdlib.h>

#include "../net/peers/chromium.h"
#include "net_loop.h"
#include "tarn.h"

namespace vt {
namespace {

std::string jquote(const std::string &s) {
  char *buf = nullptr;
  // %Q writes the text quoted and escaped into a buffer from the heap, so a"b becomes "a\"b" and
  // can be spliced into a frame.
  tarn_printf(tarn_print_dynamic_buf, &buf, "%Q", s.c_str());
  std::string out = buf != nullptr ? buf : "\"\"";
  free(buf);
  return out;
}

}  // namespace

std::string json_at(const std::string &json, const char *path) {
  const char *p = nullptr;
  int n = 0;
  // The value stays raw: for {"a":"x"} the path $.a gives "x" with its quotes, where json_str
  // gives the bare x.
  if (tarn_find(json.data(), (int) json.size(), path, &p, &n) == TARN_TOKEN_NONE) return "";
  return std::string(p, (size_t) n);
}

std::string json_str(const std::string &json, const char *path) {
  // Decoding escapes does not lengthen a string, so the size of the whole text plus a terminator
  // is enough.
  std::vector<char> buf(json.size() + 1);
  int n = tarn_get_string(json.data(), (int) json.size(), path, buf.data(), (int) buf.size());
  return n < 0 ? "" : std::string(buf.data(), (size_t) n);
}

DevTools::~DevTools() {
  if (ws_ != nullptr && !closed_) {
    // The connection holds this object as its callback data while the manager belongs to the
    // caller. Polling until the close event has run keeps handler() from being called on a
    // destroyed object later.
    ws_->is_closing = 1;
    poll_until(mgr_, [&] { return closed_; }, 2000);
  }
  proc_.kill(SIGTERM);
  if (proc_.wait(5000) == -1) proc_.kill(SIGKILL);
}

bool DevTools::start(const std::string &profile_dir, int width, int height) {
  std::vector<std::string> argv = chromium_argv(profile_dir);
  argv.insert(argv.end(), {"--remote-debugging-port=0", "--hide-scrollbars",
                           "--window-size=" + std::to_string(width) + "," + std::to_string(height),
                           "about:blank"});
  log_ = profile_dir + ".log";
  if (!proc_.start(argv, {}, log_)) {
    error_ = "cannot start " + argv[0];
    return false;
  }
  // The browser writes its port and path once it listens.
  std::string active = profile_dir + "/DevToolsActivePort", text;
  // Both parts are required because a read may catch the file half written. A port line "41233"
  // followed by "/devtools/browser/abc" becomes port 41233 and that path in the URL.
  bool up = wait_until(
      [&] {
        text = read_file(active);
        return text.find('\n') != std::string::npos && text.find("/devtools/") != std::string::npos;
      },
      60000, 20);
  if (!up) {
    error_ = "no DevTools endpoint; browser output:\n" + read_file(log_);
    return false;
  }
  size_t nl = text.find('\n');
  std::string path = text.substr(nl + 1);
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  std::string url = "ws://127.0.0.1:" + text.substr(0, nl) + path;
  ws_ = cx_ws_connect(mgr_, url.c_str(), handler, this, nullptr);
  // closed_ ends the poll too, so a refused connection fails at once; open_ is tested again to
  // tell the two outcomes apart.
  if (ws_ == nullptr || !poll_until(mgr_, [&] { return open_ || closed_; }, 30000) || !open_) {
    error_ = "cannot open " + url;
    return false;
  }
  // These two commands go to the browser itself, as there is no session yet. With flatten, page
  // messages share this socket and are told apart by their sessionId.
  std::string target = command("Target.createTarget", "{\"url\":\"about:blank\"}", false, 30000);
  std::string id = json_str(target, "$.targetId");
  std::string attached = command(
      "Target.attachToTarget", "{\"targetId\":" + jquote(id) + ",\"flatten\":true}", false, 30000);
  session_ = json_str(attached, "$.sessionId");
  if (session_.empty()) {
    error_ = "cannot attach to a page: " + error_;
    return false;
  }
  // Runtime and Log must be enabled for the events that on_message() collects. A command without
  // results answers {}, which is not empty and so counts as success.
  return !send("Page.enable").empty() && !send("Runtime.enable").empty() &&
         !send("Log.enable").empty();
}

void DevTools::handler(cx_connection *, int ev, void *ev_data, void *fn_data) {
  DevTools *self = static_cast<DevTools *>(fn_data);
  if (ev == CX_EV_WS_OPEN) {
    self->open_ = true;
  } else if (ev == CX_EV_WS_MSG) {
    cx_ws_message *wm = static_cast<cx_ws_message *>(ev_data);
    self->on_message(std::string(wm->data.ptr, wm->data.len));
  } else if (ev == CX_EV_CLOSE) {
    self->closed_ = true;
    // The connection is gone after its close event, so the pointer must not be used again.
    self->ws_ = nullptr;
  }
}

void DevTools::on_message(const std::string &msg) {
  double id = 0;
  if (tarn_get_number(msg.data(), (int) msg.size(), "$.id", &id) == 1) {
    // A reply that arrives after its command timed out carries an older id and is dropped: while 8
    // is awaited, a late 7 changes nothing.
    if ((int) id == waiting_id_) {
      reply_ = msg;
      replied_ = true;
    }
    return;
  }
  std::string method = json_str(msg, "$.method");
  if (method == "Runtime.exceptionThrown") {
    std::string d = json_str(msg, "$.params.exceptionDetails.exception.description");
    page_errors_.push_back("exception: " +
                           (d.empty() ? json_str(msg, "$.params.exceptionDetails.text") : d));
  } else if (method == "Runtime.consoleAPICalled" && json_str(msg, "$.params.type") == "error") {
    page_errors_.push_back("console: " + json_at(msg, "$.params.args"));
  } else if (method == "Log.entryAdded" && json_str(msg, "$.params.entry.level") == "error") {
    page_errors_.push_back("log: " + json_str(msg, "$.params.entry.text"));
  }
}

// params must be finished JSON, since it goes into the frame as it is. There is one waiting_id_
// and one reply_, so a callback run by the poll must not issue another command.
std::string DevTools::command(const std::string &method, const std::string &params, bool on_page,
                              int timeout_ms) {
  if (ws_ == nullptr || closed_) {
    error_ = "the browser connection is closed";
    return "";
  }
  int id = next_id_++;
  std::string frame = "{\"id\":" + std::to_string(id) + ",\"method\":" + jquote(method) +
                      ",\"params\":" + params;
  if (on_page) frame += ",\"sessionId\":" + jquote(session_);
  frame += "}";
  waiting_id_ = id;
  // Cleared before sending, or the previous reply would end the wait at once.
  replied_ = false;
  cx_ws_send(ws_, frame.data(), frame.size(), CX_WS_OP_TEXT);
  if (!poll_until(mgr_, [&] { return replied_ || closed_; }, timeout_ms, 2) || !replied_) {
    error_ = method + ": no answer";
    return "";
  }
  std::string result = json_at(reply_, "$.result");
  if (result.empty()) error_ = method + ": " + json_at(reply_, "$.error");
  return result;
}

std::string DevTools::send(const std::string &method, const std::string &params, int timeout_ms) {
  return command(method, params, true, timeout_ms);
}

bool DevTools::navigate(const std::string &url) {
  if (send("Page.navigate", "{\"url\":" + jquote(url) + "}").empty()) return false;
  // The initial about:blank is already complete, so readiness alone could be met before the new
  // document is there.
  return !wait("document.readyState === 'complete' && location.href !== 'about:blank'").empty();
}

std::string DevTools::eval(const std::string &expr, int timeout_ms) {
  std::string r = send("Runtime.evaluate",
                       "{\"expression\":" + jquote(expr) +
                           ",\"awaitPromise\":true,\"returnByValue\":true}",
                       timeout_ms);
  if (r.empty()) return "";
  // A script that throws still gets a normal result, with exceptionDetails inside, so the check in
  // command() does not catch it.
  if (!json_at(r, "$.exceptionDetails").empty()) {
    error_ = "script threw: " + json_at(r, "$.exceptionDetails");
    return "";
  }
  std::string v = json_at(r, "$.result.value");
  return v.empty() ? "null" : v;  // undefined has no value
}

std::string DevTools::wait(const std::string &expr, int timeout_ms) {
  // The catch lets expr fail while, say, an element does not exist yet; the next check tries
  // again.
  std::string script =
      "new Promise((done) => { const end = performance.now() + " + std::to_string(timeout_ms) +
      "; (function check() { let v = null; try { v = (" + expr +
      "); } catch (e) {} if (v) return done(v); if (performance.now() > end) return done(null);"
      " setTimeout(check, 25); })(); })";
  // The page's own deadline comes first: with 20000 ms the reply may take 30000, so a time-out
  // normally arrives as null.
  std::string v = eval(script, timeout_ms + 10000);
  // A promise is truthy itself, so done(v) settles with what it yields, which may be falsy; that
  // counts as a time-out as well.
  if (v == "null" || v == "false" || v == "0" || v == "\"\"") {
    error_ = "timed out waiting for: " + expr;
    return "";
  }
  return v;
}

bool DevTools::set_files(const std::string &selector, const std::vector<std::string> &paths) {
  std::string r = send("Runtime.evaluate",
                       "{\"expression\":" + jquote("document.querySelector(" + jquote(selector) + ")") +
                           "}");
  std::string object = json_str(r, "$.result.objectId");
  if (object.empty()) {
    error_ = "no element " + selector;
    return false;
  }
  std::string files = "[";
  for (size_t i = 0; i < paths.size(); i++) files += (i ? "," : "") + jquote(paths[i]);
  files += "]";
  return !send("DOM.setFileInputFiles", "{\"files\":" + files + ",\"objectId\":" + jquote(object) + "}")
              .empty();
}

bool DevTools::screenshot(const std::string &path) {
  std::string r = send("Page.captureScreenshot",
                       "{\"format\":\"png\",\"captureBeyondViewport\":true,\"clip\":{\"x\":0,\"y\":0,"
                       "\"width\":" +
                           eval("document.documentElement.scrollWidth") + ",\"height\":" +
                           eval("document.documentElement.scrollHeight") + ",\"scale\":1}}");
  std::string b64 = json_str(r, "$.data");
  if (b64.empty()) return false;
  // Base64 turns 4 characters into at most 3 bytes, so this buffer is large enough and is then cut
  // to the decoded length.
  std::string png(b64.size(), '\0');
  int n = cx_base64_decode(b64.data(), (int) b64.size(), png.data());
  png.resize(n > 0 ? (size_t) n : 0);
  return n > 0 && write_file(path, png);
}

}  // namespace vt
