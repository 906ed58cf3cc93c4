/*
 * UDP in one program: a listener answers every "ping N" with "pong N",
 * and a client sends N pings, one after each answer, then exits 0.
 *
 *   udp_pair [N]      default 5
 */
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>

#include "cx.h"

struct state {
  int pings, pongs; /* wanted, received */
  bool failed;
};

/* The listener: a UDP connection's rem is the sender of the last datagram,
 * so cx_send answers exactly that sender. */
static void server(cx_connection *c, int ev, void *ev_data, void *fn_data) {
  (void) fn_data;
  cx_str *msg = (cx_str *) ev_data; /* one datagram */
  if (ev == CX_EV_READ && msg->len > 4 && msg->len < 60) {
    char reply[64];
    size_t n = cx_snprintf(reply, sizeof(reply), "pong%.*s", (int) msg->len - 4, msg->ptr + 4);
    cx_send(c, reply, n); /* a UDP datagram leaves at once */
    cx_iobuf_del(&c->recv, 0, c->recv.len);
  }
}

static void send_ping(cx_connection *c, int no) {
  char ping[32];
  size_t n = cx_snprintf(ping, sizeof(ping), "ping %d", no);
  cx_send(c, ping, n);
}

static void client(cx_connection *c, int ev, void *ev_data, void *fn_data) {
  struct state *s = (struct state *) fn_data;
  if (ev == CX_EV_CONNECT) {
    send_ping(c, 1); /* for UDP this happens inside cx_connect already */
  } else if (ev == CX_EV_READ) {
    cx_str *msg = (cx_str *) ev_data;
    char want[32];
    size_t n = cx_snprintf(want, sizeof(want), "pong %d", s->pongs + 1);
    cx_str expected = cx_str_n(want, n);
    if (cx_strcmp(*msg, expected) != 0) s->failed = true;
    printf("%.*s\n", (int) msg->len, msg->ptr);
    cx_iobuf_del(&c->recv, 0, c->recv.len);
    if (++s->pongs < s->pings) send_ping(c, s->pongs + 1);
  } else if (ev == CX_EV_ERROR) {
    fprintf(stderr, "error: %s\n", (const char *) ev_data);
    s->failed = true;
  }
}

int main(int argc, char *argv[]) {
  struct state s = {.pings = argc > 1 ? atoi(argv[1]) : 5};
  cx_mgr mgr;
  cx_mgr_init(&mgr);

  /* Port 0: the system picks a free port, which the listener's loc shows. */
  cx_connection *lsn = cx_listen(&mgr, "udp://127.0.0.1:0", server, NULL);
  if (lsn == NULL) return 1;
  char url[64];
  cx_snprintf(url, sizeof(url), "udp://127.0.0.1:%d", cx_ntohs(lsn->loc.port));
  cx_connect(&mgr, url, client, &s);

  uint64_t deadline = cx_millis() + 5000;
  while (s.pongs < s.pings && !s.failed && cx_millis() < deadline) cx_mgr_poll(&mgr, 50);

  cx_mgr_free(&mgr);
  bool ok = s.pongs == s.pings && !s.failed;
  printf(ok ? "%d pings answered\n" : "failed after %d answers\n", s.pongs);
  return ok ? 0 : 1;
}
