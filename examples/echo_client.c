/*
 * TCP client: sends N numbered lines to an echo server, waits until all of
 * them have come back unchanged, and exits 0 (1 on error or time-out).
 *
 *   echo_client [URL] [N]      defaults: tcp://127.0.0.1:9000 and 10
 */
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cx.h"

struct state {
  int lines;          /* lines to send */
  char sent[4096];    /* everything sent, to compare the echo with */
  size_t sent_len;
  bool done, failed;
};

static void client(cx_connection *c, int ev, void *ev_data, void *fn_data) {
  struct state *s = (struct state *) fn_data;
  if (ev == CX_EV_CONNECT) {
    /* Connected: queue all lines at once; they leave in later cycles. */
    for (int i = 1; i <= s->lines; i++) {
      char line[32];
      size_t n = cx_snprintf(line, sizeof(line), "line %d\n", i);
      if (s->sent_len + n > sizeof(s->sent)) { /* keep what fits */
        s->lines = i - 1;
        break;
      }
      memcpy(s->sent + s->sent_len, line, n);
      s->sent_len += n;
      cx_send(c, line, n);
    }
  } else if (ev == CX_EV_READ) {
    /* The echo may arrive in pieces; c->recv collects them. */
    if (c->recv.len >= s->sent_len) {
      s->failed = memcmp(c->recv.buf, s->sent, s->sent_len) != 0;
      s->done = true;
      c->is_draining = 1; /* close once nothing is left to send */
    }
  } else if (ev == CX_EV_ERROR) {
    fprintf(stderr, "error: %s\n", (const char *) ev_data);
    s->failed = true;
  } else if (ev == CX_EV_CLOSE && !s->done) {
    s->failed = true; /* the server went away before echoing everything */
  }
}

int main(int argc, char *argv[]) {
  const char *url = argc > 1 ? argv[1] : "tcp://127.0.0.1:9000";
  struct state s = {.lines = argc > 2 ? atoi(argv[2]) : 10};

  cx_mgr mgr;
  cx_mgr_init(&mgr);
  /* Failures after this point arrive as CX_EV_ERROR in the handler. */
  if (cx_connect(&mgr, url, client, &s) == NULL) return 1;

  uint64_t deadline = cx_millis() + 5000;
  while (!s.done && !s.failed && cx_millis() < deadline) cx_mgr_poll(&mgr, 50);

  cx_mgr_free(&mgr);
  if (s.done && !s.failed) {
    printf("%d lines echoed\n", s.lines);
    return 0;
  }
  fprintf(stderr, s.failed ? "echo failed\n" : "timed out\n");
  return 1;
}
