/*
 * TCP echo server: every byte a client sends comes straight back.
 *
 *   echo_server [URL] [--once]
 *
 * URL defaults to tcp://127.0.0.1:9000; port 0 lets the system choose one.
 * With --once the server exits after its first client has gone.
 */
#include <stdbool.h>
#include <stdio.h>
#include <string.h>

#include "cx.h"

static bool s_done; /* set when a --once server has served its client */

/* One handler serves the listener and every connection it accepts:
 * accepted connections inherit the listener's handler and its data. */
static void echo(cx_connection *c, int ev, void *ev_data, void *fn_data) {
  bool once = *(bool *) fn_data;
  if (ev == CX_EV_ACCEPT) {
    char addr[50];
    printf("client %s connected\n", cx_straddr(&c->rem, addr, sizeof(addr)));
  } else if (ev == CX_EV_READ) {
    /* The new bytes are already in c->recv. Queue them for sending (they
     * leave in a later poll cycle), then drop them from the receive buffer. */
    cx_send(c, c->recv.buf, c->recv.len);
    cx_iobuf_del(&c->recv, 0, c->recv.len);
  } else if (ev == CX_EV_ERROR) {
    printf("error: %s\n", (const char *) ev_data);
  } else if (ev == CX_EV_CLOSE && c->is_accepted) {
    printf("client gone\n");
    if (once) s_done = true;
  }
  fflush(stdout);
}

int main(int argc, char *argv[]) {
  const char *url = "tcp://127.0.0.1:9000";
  bool once = false;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--once") == 0) once = true;
    else url = argv[i];
  }

  cx_mgr mgr;
  cx_mgr_init(&mgr);
  cx_connection *lsn = cx_listen(&mgr, url, echo, &once);
  if (lsn == NULL) {
    fprintf(stderr, "cannot listen on %s\n", url);
    return 1;
  }
  /* loc holds the bound address, with the real port when 0 was asked for. */
  char addr[50];
  printf("listening on %s\n", cx_straddr(&lsn->loc, addr, sizeof(addr)));
  fflush(stdout);

  /* The whole server is this loop: each call waits up to 100 ms for
   * socket activity and then calls the handlers. */
  while (!s_done) cx_mgr_poll(&mgr, 100);

  cx_mgr_free(&mgr); /* closes the listener */
  return 0;
}
