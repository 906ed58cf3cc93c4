// Our servers under test, one event loop on one thread, nothing logged:
//
//   cx_bench_server [--server] http ROOT [PORT]   static files of ROOT (cx_http_serve_dir)
//   cx_bench_server [--server] ws [PORT]          WebSocket echo of every message
//
// --server turns on the server settings (cx_mgr_server_settings); without
// it the manager keeps the device defaults.
//
// Listens on 127.0.0.1 (PORT 0 or none: any free port), prints
// "port N" once it listens and serves until SIGTERM or SIGINT.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cx.h"

namespace {

volatile sig_atomic_t s_stop = 0;

void on_signal(int) { s_stop = 1; }

void on_http(cx_connection *c, int ev, void *ev_data, void *fn_data) {
  if (ev == CX_EV_HTTP_MSG) {
    cx_http_serve_dir(c, static_cast<cx_http_message *>(ev_data),
                      static_cast<const cx_http_serve_opts *>(fn_data));
  }
}

void on_ws(cx_connection *c, int ev, void *ev_data, void *) {
  if (ev == CX_EV_HTTP_MSG) {
    cx_ws_upgrade(c, static_cast<cx_http_message *>(ev_data), nullptr);
  } else if (ev == CX_EV_WS_MSG) {
    const cx_ws_message *wm = static_cast<const cx_ws_message *>(ev_data);
    cx_ws_send(c, wm->data.ptr, wm->data.len, wm->flags & 0x0f);
  }
}

int usage(const char *prog) {
  fprintf(stderr, "usage: %s [--server] http ROOT [PORT] | %s [--server] ws [PORT]\n", prog,
          prog);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  bool server_settings = argc > 1 && strcmp(argv[1], "--server") == 0;
  if (server_settings) {
    argv[1] = argv[0];
    argv++;
    argc--;
  }
  if (argc < 2) return usage(argv[0]);
  std::string mode = argv[1];
  cx_http_serve_opts opts;
  memset(&opts, 0, sizeof(opts));
  const char *port = "0";
  cx_event_handler_t fn;
  void *fn_data = nullptr;
  if (mode == "http" && argc >= 3 && argc <= 4) {
    opts.root_dir = argv[2];
    if (argc == 4) port = argv[3];
    fn = on_http;
    fn_data = &opts;
  } else if (mode == "ws" && argc <= 3) {
    if (argc == 3) port = argv[2];
    fn = on_ws;
  } else {
    return usage(argv[0]);
  }

  cx_log_set("0");
  cx_mgr mgr;
  cx_mgr_init(&mgr);
  if (server_settings) cx_mgr_server_settings(&mgr);
  std::string url = std::string("http://127.0.0.1:") + port;
  cx_connection *lsn = cx_http_listen(&mgr, url.c_str(), fn, fn_data);
  if (lsn == nullptr) {
    fprintf(stderr, "cannot listen on %s\n", url.c_str());
    return 1;
  }
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  printf("port %u\n", (unsigned) cx_ntohs(lsn->loc.port));
  fflush(stdout);
  while (!s_stop) cx_mgr_poll(&mgr, 100);
  cx_mgr_free(&mgr);
  return 0;
}
