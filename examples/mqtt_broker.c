/*
 * Minimal MQTT broker (3.1.1 and 5): answers CONNECT, SUBSCRIBE,
 * UNSUBSCRIBE and PINGREQ, and forwards every PUBLISH to the clients whose
 * subscriptions match. No sessions, no retained messages, at most QoS 1.
 *
 *   mqtt_broker [URL] [--auth USER:PASSWORD] [--once]
 *
 * URL defaults to mqtt://127.0.0.1:1883; port 0 lets the system choose.
 * With --auth only that user may connect. With --once the broker exits
 * after its first client has gone.
 */
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cx.h"

/* One subscription of a client. */
struct sub {
  struct sub *next;
  char *filter;
  uint8_t qos;
};

#define MAX_SUBS 64 /* subscriptions per client */

/* Per-client state, kept in the extra bytes the manager allocates behind
 * every connection record (mgr.extraconnsize). */
struct client {
  bool connected; /* CONNECT accepted */
  struct sub *subs;
  size_t nsubs;
};

static struct client *client_of(cx_connection *c) {
  return (struct client *) (c + 1);
}

static cx_str s_user, s_pass; /* --auth, empty when anyone may connect */
static bool s_once, s_done;

/* Reads a two-byte length and that many bytes; false if they do not fit. */
static bool get_str(const uint8_t **p, const uint8_t *end, cx_str *s) {
  if (end - *p < 2) return false;
  size_t n = (size_t) ((*p)[0] << 8 | (*p)[1]);
  if ((size_t) (end - *p - 2) < n) return false;
  *s = cx_str_n((const char *) *p + 2, n);
  *p += 2 + n;
  return true;
}

/* Steps over an MQTT 5 property block: a variable-length size, then data. */
static bool skip_props(const uint8_t **p, const uint8_t *end) {
  size_t n = 0;
  for (int shift = 0;; shift += 7) {
    if (*p >= end || shift > 21) return false;
    uint8_t b = *(*p)++;
    n |= (size_t) (b & 0x7F) << shift;
    if ((b & 0x80) == 0) break;
  }
  if ((size_t) (end - *p) < n) return false;
  *p += n;
  return true;
}

/* Where the packet behind the fixed header begins. */
static const uint8_t *body(const cx_mqtt_message *m) {
  const uint8_t *p = (const uint8_t *) m->dgram.ptr + 1;
  while (*p++ & 0x80) continue; /* remaining-length bytes */
  return p;
}

/* Compares without stopping at the first difference, so that the time
 * taken tells nothing about how much of a password was right. */
static bool same(cx_str a, cx_str b) {
  unsigned char diff = a.len != b.len;
  for (size_t i = 0; i < a.len && i < b.len; i++) diff |= (unsigned char) (a.ptr[i] ^ b.ptr[i]);
  return diff == 0;
}

/* Answers CONNECT with CONNACK; returns whether the client was accepted. */
static bool on_connect(cx_connection *c, const cx_mqtt_message *m) {
  const uint8_t *p = body(m), *end = (const uint8_t *) m->dgram.ptr + m->dgram.len;
  cx_str proto, id, will_topic, will_msg, user = {NULL, 0}, pass = {NULL, 0};
  if (!get_str(&p, end, &proto) || end - p < 4) return false;
  uint8_t version = p[0], flags = p[1];
  p += 4; /* level, flags, keep-alive */
  bool v5 = version == 5;
  if ((v5 && !skip_props(&p, end)) || !get_str(&p, end, &id)) return false;
  if ((flags & 0x04) && ((v5 && !skip_props(&p, end)) || !get_str(&p, end, &will_topic) ||
                         !get_str(&p, end, &will_msg)))
    return false;
  if ((flags & 0x80) && !get_str(&p, end, &user)) return false;
  if ((flags & 0x40) && !get_str(&p, end, &pass)) return false;

  /* The protocol handler keeps a connection's version in pfn_data; on
   * accepted connections it starts as 3.1.1. */
  if (v5) c->pfn_data = (void *) (uintptr_t) 5;
  bool ok = s_user.len == 0 || (same(user, s_user) && same(pass, s_pass));
  uint8_t code = ok ? 0 : v5 ? 0x86 : 4; /* bad user name or password */
  uint8_t ack[3] = {0, code, 0};         /* flags, code, MQTT 5 properties */
  cx_mqtt_send_header(c, CX_MQTT_CMD_CONNACK, 0, v5 ? 3 : 2);
  cx_send(c, ack, v5 ? 3 : 2);
  printf("client %lu %s as %.*s\n", c->id, ok ? "connected" : "refused", (int) id.len, id.ptr);
  return ok;
}

/* A filter's wildcards fill whole levels: '+' any level, '#' the last. */
static bool valid_filter(cx_str f) {
  if (f.len == 0) return false;
  for (size_t i = 0; i < f.len; i++) {
    char c = f.ptr[i];
    if (c != '+' && c != '#') continue;
    if ((i > 0 && f.ptr[i - 1] != '/') || (i + 1 < f.len && f.ptr[i + 1] != '/')) return false;
    if (c == '#' && i + 1 != f.len) return false;
  }
  return true;
}

/* Whether a valid filter matches a topic name: '+' matches one level, '#'
 * the rest, the parent level included ("a/#" matches "a"); every other
 * character matches itself ('*' and '?' too). A filter that starts with a
 * wildcard matches no topic that starts with '$' (the broker's own). */
static bool topic_matches(const char *filter, cx_str topic) {
  const char *f = filter;
  size_t t = 0;
  if (topic.len > 0 && topic.ptr[0] == '$' && (*f == '+' || *f == '#')) return false;
  for (;;) { /* at the start of a level of both */
    if (*f == '#') return true;
    if (*f == '+') {
      f++;
      while (t < topic.len && topic.ptr[t] != '/') t++;
    } else {
      while (*f != '\0' && *f != '/' && t < topic.len && topic.ptr[t] != '/') {
        if (*f++ != topic.ptr[t++]) return false;
      }
      if ((*f != '\0' && *f != '/') || (t < topic.len && topic.ptr[t] != '/')) return false;
    }
    if (t == topic.len) return *f == '\0' || strcmp(f, "/#") == 0;
    if (*f == '\0') return false;
    f++, t++; /* both at '/' */
  }
}

static bool has_wildcard(cx_str topic) {
  return memchr(topic.ptr, '+', topic.len) != NULL || memchr(topic.ptr, '#', topic.len) != NULL;
}

/* The filter as a NUL-terminated heap string, or null without memory. */
static char *copy_of(cx_str s) {
  char *p = malloc(s.len + 1);
  if (p == NULL) return NULL;
  memcpy(p, s.ptr, s.len);
  p[s.len] = '\0';
  return p;
}

static struct sub *find_sub(struct client *cl, cx_str filter) {
  for (struct sub *s = cl->subs; s != NULL; s = s->next) {
    if (strlen(s->filter) == filter.len && memcmp(s->filter, filter.ptr, filter.len) == 0) return s;
  }
  return NULL;
}

static bool is_v5(const cx_connection *c) {
  return c->pfn_data == (void *) (uintptr_t) 5;
}

/* Offset of the first topic in a SUBSCRIBE or UNSUBSCRIBE: behind the
 * packet identifier and, for MQTT 5, the properties. 0 if malformed. */
static size_t first_topic(const cx_connection *c, const cx_mqtt_message *m) {
  const uint8_t *start = (const uint8_t *) m->dgram.ptr, *p = body(m) + 2;
  if (is_v5(c) && !skip_props(&p, start + m->dgram.len)) return 0;
  return (size_t) (p - start);
}

/* SUBACK or UNSUBACK: identifier, MQTT 5 properties, one code per topic
 * (UNSUBACK has codes only in MQTT 5). */
static void send_ack(cx_connection *c, uint8_t cmd, uint16_t id, const uint8_t *codes, size_t n) {
  uint8_t head[3] = {(uint8_t) (id >> 8), (uint8_t) id, 0};
  size_t hlen = is_v5(c) ? 3 : 2;
  if (cmd == CX_MQTT_CMD_UNSUBACK && !is_v5(c)) n = 0;
  cx_mqtt_send_header(c, cmd, 0, (uint32_t) (hlen + n));
  cx_send(c, head, hlen);
  if (n > 0) cx_send(c, codes, n);
}

/* Records each filter and answers with SUBACK, granting at most QoS 1.
 * A filter already held gets the new QoS; an invalid one, or one past
 * MAX_SUBS, is refused (0x80). A SUBSCRIBE must name a filter. */
static void on_subscribe(cx_connection *c, const cx_mqtt_message *m) {
  struct client *cl = client_of(c);
  uint8_t codes[64], opts;
  size_t n = 0, pos = first_topic(c, m);
  cx_str topic;
  if (pos == 0 || cx_mqtt_next_sub(m, &topic, &opts, pos) == 0) {
    c->is_closing = 1;
    return;
  }
  while (n < sizeof(codes) && (pos = cx_mqtt_next_sub(m, &topic, &opts, pos)) != 0) {
    uint8_t qos = (opts & 3) > 1 ? 1 : (opts & 3);
    struct sub *s = valid_filter(topic) ? find_sub(cl, topic) : NULL;
    if (s == NULL && valid_filter(topic) && cl->nsubs < MAX_SUBS &&
        (s = calloc(1, sizeof(*s))) != NULL) {
      if ((s->filter = copy_of(topic)) == NULL) {
        free(s);
        s = NULL;
      } else {
        s->next = cl->subs;
        cl->subs = s;
        cl->nsubs++;
      }
    }
    if (s == NULL) {
      codes[n++] = 0x80; /* failure */
      continue;
    }
    s->qos = qos;
    codes[n++] = qos;
    printf("client %lu subscribed to %.*s\n", c->id, (int) topic.len, topic.ptr);
  }
  send_ack(c, CX_MQTT_CMD_SUBACK, m->id, codes, n);
}

/* Drops the named filters and answers with UNSUBACK. */
static void on_unsubscribe(cx_connection *c, const cx_mqtt_message *m) {
  struct client *cl = client_of(c);
  uint8_t codes[64] = {0}; /* 0: success */
  size_t n = 0, pos = first_topic(c, m);
  cx_str topic;
  if (pos == 0) {
    c->is_closing = 1;
    return;
  }
  while (n < sizeof(codes) && (pos = cx_mqtt_next_unsub(m, &topic, pos)) != 0) {
    struct sub *gone = find_sub(cl, topic);
    for (struct sub **s = &cl->subs; gone != NULL && *s != NULL; s = &(*s)->next) {
      if (*s != gone) continue;
      *s = gone->next;
      free(gone->filter);
      free(gone);
      cl->nsubs--;
      break;
    }
    n++;
  }
  send_ack(c, CX_MQTT_CMD_UNSUBACK, m->id, codes, n);
}

/* Sends a publication once to every client with a matching filter, at the
 * lower of the two QoS levels. cx_mqtt_pub lays it out for each
 * receiver's version and draws a fresh packet identifier. */
static void forward(cx_mgr *mgr, const cx_mqtt_message *m) {
  for (cx_connection *c = mgr->conns; c != NULL; c = c->next) {
    if (!c->is_accepted || c->is_closing || !client_of(c)->connected) continue;
    for (struct sub *s = client_of(c)->subs; s != NULL; s = s->next) {
      if (topic_matches(s->filter, m->topic)) {
        cx_mqtt_pub(c, m->topic, m->data, m->qos < s->qos ? m->qos : s->qos, false);
        break;
      }
    }
  }
}

static void broker(cx_connection *c, int ev, void *ev_data, void *fn_data) {
  (void) fn_data;
  if (ev == CX_EV_MQTT_CMD) {
    /* Every packet of a client. QoS 1 publications have already been
     * acknowledged by the library when they get here. */
    cx_mqtt_message *m = (cx_mqtt_message *) ev_data;
    struct client *cl = client_of(c);
    if (c->is_draining) {
      /* refused: ignore the rest until CONNACK has left */
    } else if (!cl->connected && m->cmd != CX_MQTT_CMD_CONNECT) {
      c->is_closing = 1; /* nothing before a successful CONNECT */
    } else if (m->cmd == CX_MQTT_CMD_CONNECT) {
      if (cl->connected || !(cl->connected = on_connect(c, m))) c->is_draining = 1;
    } else if (m->cmd == CX_MQTT_CMD_SUBSCRIBE) {
      on_subscribe(c, m);
    } else if (m->cmd == CX_MQTT_CMD_UNSUBSCRIBE) {
      on_unsubscribe(c, m);
    } else if (m->cmd == CX_MQTT_CMD_PINGREQ) {
      cx_mqtt_pong(c);
    } else if (m->cmd == CX_MQTT_CMD_PUBLISH) {
      /* A topic name holds no wildcard, and QoS 3 does not exist. */
      if (m->qos == 3 || has_wildcard(m->topic)) {
        c->is_closing = 1;
      } else {
        forward(c->mgr, m);
      }
    } else if (m->cmd == CX_MQTT_CMD_DISCONNECT) {
      c->is_closing = 1;
    }
  } else if (ev == CX_EV_CLOSE && c->is_accepted) {
    struct client *cl = client_of(c);
    while (cl->subs != NULL) {
      struct sub *s = cl->subs;
      cl->subs = s->next;
      free(s->filter);
      free(s);
    }
    printf("client %lu gone\n", c->id);
    if (s_once) s_done = true;
  }
  fflush(stdout);
}

int main(int argc, char *argv[]) {
  const char *url = "mqtt://127.0.0.1:1883";
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--once") == 0) {
      s_once = true;
    } else if (strcmp(argv[i], "--auth") == 0 && i + 1 < argc) {
      const char *auth = argv[++i], *colon = strchr(auth, ':');
      if (colon == NULL || colon == auth) {
        fprintf(stderr, "--auth wants USER:PASSWORD\n");
        return 2;
      }
      s_user = cx_str_n(auth, (size_t) (colon - auth));
      s_pass = cx_str_s(colon + 1);
    } else {
      url = argv[i];
    }
  }

  cx_mgr mgr;
  cx_mgr_init(&mgr);
  mgr.extraconnsize = sizeof(struct client); /* zeroed for each connection */
  cx_connection *lsn = cx_mqtt_listen(&mgr, url, broker, NULL);
  if (lsn == NULL) {
    fprintf(stderr, "cannot listen on %s\n", url);
    return 1;
  }
  char addr[50];
  printf("listening on %s\n", cx_straddr(&lsn->loc, addr, sizeof(addr)));
  fflush(stdout);

  while (!s_done) cx_mgr_poll(&mgr, 100);
  cx_mgr_free(&mgr);
  return 0;
}
