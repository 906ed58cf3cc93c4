/*
 * Static file server: serves a directory tree over HTTP, with listings of
 * directories that have no index.html, ranges, entity tags and ".gz"
 * variants.
 *
 *   serve DIR [PORT] [--host ADDR]
 *
 * PORT defaults to 8000 (0 lets the system choose one); the server listens
 * on 127.0.0.1 only, unless --host names another address (0.0.0.0: all
 * interfaces). Ctrl-C stops it.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cx.h"

static volatile sig_atomic_t s_stop;

static void on_signal(int sig) {
  (void) sig;
  s_stop = 1;
}

static void serve(cx_connection *c, int ev, void *ev_data, void *fn_data) {
  if (ev == CX_EV_HTTP_MSG) {
    cx_http_message *hm = (cx_http_message *) ev_data;
    const cx_http_serve_opts *opts = (const cx_http_serve_opts *) fn_data;
    printf("%.*s %.*s\n", (int) hm->method.len, hm->method.ptr, (int) hm->uri.len, hm->uri.ptr);
    fflush(stdout);
    /* Maps the URI onto the directory: files, listings, redirects, 404. */
    cx_http_serve_dir(c, hm, opts);
  }
}

int main(int argc, char *argv[]) {
  const char *dir = NULL, *host = "127.0.0.1";
  long port = 8000;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--host") == 0 && i + 1 < argc) {
      host = argv[++i];
    } else if (dir == NULL) {
      dir = argv[i];
    } else {
      char *end;
      port = strtol(argv[i], &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) {
        fprintf(stderr, "bad port: %s\n", argv[i]);
        return 2;
      }
    }
  }
  if (dir == NULL) {
    fprintf(stderr, "usage: %s DIR [PORT] [--host ADDR]\n", argv[0]);
    return 2;
  }

  cx_http_serve_opts opts;
  memset(&opts, 0, sizeof(opts));
  opts.root_dir = dir; /* one directory, mounted at "/" */

  char url[128];
  snprintf(url, sizeof(url), "http://%s:%ld", host, port);
  cx_mgr mgr;
  cx_mgr_init(&mgr);
  /* A Linux server: epoll, a long accept queue, file bodies by sendfile().
   * A device build leaves this out and keeps the small defaults. */
  cx_mgr_server_settings(&mgr);
  cx_connection *lsn = cx_http_listen(&mgr, url, serve, &opts);
  if (lsn == NULL) {
    fprintf(stderr, "cannot listen on %s\n", url);
    return 1;
  }
  char addr[50];
  printf("serving %s on http://%s/\n", dir, cx_straddr(&lsn->loc, addr, sizeof(addr)));
  fflush(stdout);

  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  while (!s_stop) cx_mgr_poll(&mgr, 100);

  cx_mgr_free(&mgr);
  return 0;
}
