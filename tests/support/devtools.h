// Headless Chromium driven through its DevTools protocol, spoken over the
// kit's own WebSocket client. One browser, one page; every call runs poll
// cycles of the test's event manager until its answer arrives, so other
// connections on that manager (test devices) keep working meanwhile.
#pragma once

#include <string>
#include <vector>

#include "cx.h"
#include "testutil.h"

namespace vt {

class DevTools {
 public:
  explicit DevTools(cx_mgr *mgr) : mgr_(mgr) {}
  ~DevTools();
  DevTools(const DevTools &) = delete;
  DevTools &operator=(const DevTools &) = delete;

  // Starts the browser with a fresh profile in profile_dir and a window of
  // the given size, and opens a page; false (with error()) on failure.
  bool start(const std::string &profile_dir, int width = 1280, int height = 900);
  const std::string &error() const { return error_; }

  // One command to the page; its "result" object, "" on an error reply or
  // time-out (error() says which).
  std::string send(const std::string &method, const std::string &params = "{}",
                   int timeout_ms = 30000);
  // Loads url and waits for the document to be complete.
  bool navigate(const std::string &url);
  // The value of a script expression (a promise is awaited), as JSON; ""
  // when it threw.
  std::string eval(const std::string &expr, int timeout_ms = 30000);
  // Waits until expr is truthy in the page; its value as JSON, "" on
  // time-out. The page checks every 25 ms.
  std::string wait(const std::string &expr, int timeout_ms = 20000);
  // Gives a file input (found by CSS selector) these files; it fires its
  // change event as a person choosing them would.
  bool set_files(const std::string &selector, const std::vector<std::string> &paths);
  // Writes a PNG of the whole page.
  bool screenshot(const std::string &path);
  // Uncaught exceptions, console errors and policy violations the page
  // reported so far, one line each.
  std::vector<std::string> page_errors() const { return page_errors_; }

 private:
  static void handler(cx_connection *c, int ev, void *ev_data, void *fn_data);
  void on_message(const std::string &msg);
  std::string command(const std::string &method, const std::string &params, bool on_page,
                      int timeout_ms);

  cx_mgr *mgr_;
  Process proc_;
  std::string log_;
  cx_connection *ws_ = nullptr;
  bool open_ = false, closed_ = false;
  std::string session_;
  int next_id_ = 1;
  int waiting_id_ = 0;
  std::string reply_;
  bool replied_ = false;
  std::string error_;
  std::vector<std::string> page_errors_;
};

// Small readers of JSON texts for the tests: the raw value at a path (""
// when there is none) and the decoded string at a path.
std::string json_at(const std::string &json, const char *path);
std::string json_str(const std::string &json, const char *path);

}  // namespace vt
