/*
 * MQTT client: connects to a broker, subscribes to a topic, publishes one
 * message to it and prints every message that arrives.
 *
 *   mqtt_client [URL] [-t TOPIC] [-m MESSAGE] [-q QOS] [-V 5]
 *               [-u USER] [-p PASSWORD] [-n COUNT] [-w SECONDS]
 *
 * URL defaults to mqtt://127.0.0.1:1883, TOPIC to cx/demo. Without -m
 * nothing is published. With -n the client disconnects after COUNT
 * messages and exits 0; with -w it gives up (exit 1) after SECONDS.
 */
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cx.h"

struct state {
  const char *topic, *message;
  int qos, count, received;
  bool done, failed;
};

static void client(cx_connection *c, int ev, void *ev_data, void *fn_data) {
  struct state *s = (struct state *) fn_data;
  if (ev == CX_EV_MQTT_OPEN) {
    /* The broker's CONNACK: 0 means accepted. On any other code the
     * library closes the connection by itself. */
    uint8_t code = *(uint8_t *) ev_data;
    if (code != 0) {
      printf("refused by the broker, code %d\n", code);
      s->failed = true;
      return;
    }
    printf("connected\n");
    cx_mqtt_sub(c, cx_str_s(s->topic), s->qos);
  } else if (ev == CX_EV_MQTT_CMD) {
    /* Every packet arrives here; SUBACK tells that the subscription holds,
     * so our own message will come back to us. */
    cx_mqtt_message *m = (cx_mqtt_message *) ev_data;
    if (m->cmd == CX_MQTT_CMD_SUBACK) {
      printf("subscribed to %s\n", s->topic);
      if (s->message != NULL)
        cx_mqtt_pub(c, cx_str_s(s->topic), cx_str_s(s->message), s->qos, false);
    }
  } else if (ev == CX_EV_MQTT_MSG) {
    /* A PUBLISH; QoS 1 has already been acknowledged by the library.
     * topic and data are views into the receive buffer, not C strings. */
    cx_mqtt_message *m = (cx_mqtt_message *) ev_data;
    printf("%.*s: %.*s\n", (int) m->topic.len, m->topic.ptr, (int) m->data.len, m->data.ptr);
    if (++s->received == s->count) {
      cx_mqtt_disconnect(c);
      c->is_draining = 1; /* close once DISCONNECT has left */
    }
  } else if (ev == CX_EV_ERROR) {
    fprintf(stderr, "error: %s\n", (const char *) ev_data);
    s->failed = true;
  } else if (ev == CX_EV_CLOSE) {
    s->done = true;
  }
  fflush(stdout);
}

/* The library sends nothing by itself: keep the session alive by pinging
 * within the keep-alive period announced in CONNECT. */
static void keepalive(void *arg) {
  cx_mqtt_ping((cx_connection *) arg);
}

int main(int argc, char *argv[]) {
  const char *url = "mqtt://127.0.0.1:1883";
  struct state s = {.topic = "cx/demo", .qos = 1};
  cx_mqtt_opts opts = {.keepalive = 30, .clean = true};
  int wait_s = 0;
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i], *val = i + 1 < argc ? argv[i + 1] : NULL;
    if (arg[0] != '-') { url = arg; continue; }
    if (val == NULL) {
      fprintf(stderr, "%s needs a value\n", arg);
      return 2;
    }
    i++;
    if (strcmp(arg, "-t") == 0) s.topic = val;
    else if (strcmp(arg, "-m") == 0) s.message = val;
    else if (strcmp(arg, "-q") == 0) s.qos = atoi(val);
    else if (strcmp(arg, "-n") == 0) s.count = atoi(val);
    else if (strcmp(arg, "-w") == 0) wait_s = atoi(val);
    else if (strcmp(arg, "-V") == 0) opts.version = (uint8_t) atoi(val);
    else if (strcmp(arg, "-u") == 0) opts.user = cx_str_s(val);
    else if (strcmp(arg, "-p") == 0) opts.pass = cx_str_s(val);
    else {
      fprintf(stderr, "unknown option %s\n", arg);
      return 2;
    }
  }

  cx_mgr mgr;
  cx_mgr_init(&mgr);
  /* CONNECT is queued at once and leaves when the TCP connection is up.
   * An empty client_id gets a random one. */
  cx_connection *c = cx_mqtt_connect(&mgr, url, &opts, client, &s);
  if (c == NULL) return 1;
  cx_timer_add(&mgr, opts.keepalive * 1000 / 2, CX_TIMER_REPEAT, keepalive, c);

  uint64_t deadline = wait_s > 0 ? cx_millis() + (uint64_t) wait_s * 1000 : 0;
  while (!s.done && (deadline == 0 || cx_millis() < deadline)) cx_mgr_poll(&mgr, 100);
  bool ok = s.done && !s.failed && s.received >= s.count;
  if (!s.done) fprintf(stderr, "gave up after %d s\n", wait_s);

  cx_mgr_free(&mgr);
  return ok ? 0 : 1;
}
