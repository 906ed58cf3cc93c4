/*
 * The peer of the WebSocket benchmark: a minimal echo server on
 * libwebsockets (its own poll loop, one service thread, nothing logged).
 * Every complete message is sent back as one message of the same type.
 *
 *   lws_echo PORT
 *
 * Listens on 127.0.0.1, prints "port N" once it listens and serves until
 * SIGTERM or SIGINT. The receive buffer holds a whole 64 KiB message, so
 * large messages arrive in one piece and leave in one write.
 */
#include <libwebsockets.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define RX_BUFFER_SIZE (128 * 1024)

struct session {
  unsigned char *buf; /* LWS_PRE bytes of head room, then the message */
  size_t len, cap;
  int binary;
  int pending; /* a whole message waits to be echoed */
};

static volatile sig_atomic_t s_stop;
static struct lws_context *s_context;

static void on_signal(int sig) {
  (void) sig;
  s_stop = 1;
  if (s_context != NULL) lws_cancel_service(s_context);
}

static int append(struct session *s, const void *in, size_t len) {
  size_t need = LWS_PRE + s->len + len;
  if (need > s->cap) {
    size_t cap = s->cap == 0 ? LWS_PRE + 4096 : s->cap;
    while (cap < need) cap *= 2;
    unsigned char *p = realloc(s->buf, cap);
    if (p == NULL) return -1;
    s->buf = p;
    s->cap = cap;
  }
  memcpy(s->buf + LWS_PRE + s->len, in, len);
  s->len += len;
  return 0;
}

static int echo_cb(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                   size_t len) {
  struct session *s = (struct session *) user;
  switch (reason) {
    case LWS_CALLBACK_ESTABLISHED:
      memset(s, 0, sizeof(*s));
      break;
    case LWS_CALLBACK_RECEIVE:
      if (lws_is_first_fragment(wsi)) {
        s->len = 0;
        s->binary = lws_frame_is_binary(wsi);
      }
      if (append(s, in, len) != 0) return -1;
      if (lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0) {
        s->pending = 1;
        lws_callback_on_writable(wsi);
      }
      break;
    case LWS_CALLBACK_SERVER_WRITEABLE:
      if (!s->pending) break;
      if (lws_write(wsi, s->buf + LWS_PRE, s->len, s->binary ? LWS_WRITE_BINARY : LWS_WRITE_TEXT) <
          (int) s->len) {
        return -1;
      }
      s->pending = 0;
      break;
    case LWS_CALLBACK_CLOSED:
      free(s->buf);
      s->buf = NULL;
      s->cap = s->len = 0;
      break;
    default:
      break;
  }
  return 0;
}

static const struct lws_protocols s_protocols[] = {
    {"echo", echo_cb, sizeof(struct session), RX_BUFFER_SIZE, 0, NULL, 0},
    {NULL, NULL, 0, 0, 0, NULL, 0},
};

static int on_vhost_bound(struct lws_context *context, int *port) {
  struct lws_vhost *vh = lws_get_vhost_by_name(context, "default");
  *port = vh == NULL ? -1 : lws_get_vhost_listen_port(vh);
  return *port;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  lws_set_log_level(LLL_ERR, NULL);
  struct lws_context_creation_info info;
  memset(&info, 0, sizeof(info));
  info.port = atoi(argv[1]);
  info.iface = "127.0.0.1";
  info.protocols = s_protocols;
  info.gid = (gid_t) -1;
  info.uid = (uid_t) -1;
  info.count_threads = 1;
  s_context = lws_create_context(&info);
  if (s_context == NULL) {
    fprintf(stderr, "cannot create the libwebsockets context\n");
    return 1;
  }
  int port = 0;
  if (on_vhost_bound(s_context, &port) <= 0) {
    fprintf(stderr, "no listening port\n");
    lws_context_destroy(s_context);
    return 1;
  }
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  printf("port %d\n", port);
  fflush(stdout);
  while (!s_stop && lws_service(s_context, 0) >= 0) {
  }
  lws_context_destroy(s_context);
  return 0;
}
