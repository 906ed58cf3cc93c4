/*
 * WebSocket echo load client on raw sockets, the same for every server:
 * CLIENTS connections, each sending one masked binary message of SIZE
 * bytes, waiting for its echo and checking it, then sending the next.
 * Connections are spread over THREADS threads, each with its own epoll
 * loop. After a warm-up the round trips of SECONDS seconds are counted.
 *
 *   ws_load PORT CLIENTS SIZE SECONDS [THREADS]
 *
 * Prints "round_trips N seconds S rate R mbps M errors E" (M: echoed
 * payload, 10^6 bytes per second one way). Exit status 1 on any error.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define WARMUP_SECONDS 0.5

struct client {
  int fd;
  size_t sent;          /* bytes of the frame written so far */
  unsigned char *in;    /* the echo frame being received */
  size_t got;           /* bytes of it received */
  int want_out;         /* EPOLLOUT registered */
};

struct worker {
  pthread_t thread;
  struct client *clients;
  int nclients;
  long round_trips; /* counted after the warm-up */
  long errors;
};

static int s_port;
static size_t s_size;
static double s_start, s_warm_end, s_end;
static unsigned char *s_frame;   /* masked client frame */
static size_t s_frame_len;
static size_t s_echo_head;       /* header length of the server's frame */
static unsigned char *s_payload; /* the unmasked payload */

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double) ts.tv_sec + (double) ts.tv_nsec / 1e9;
}

static size_t frame_head(unsigned char *h, size_t len, int masked) {
  size_t n = 2;
  h[0] = 0x82; /* FIN, binary */
  unsigned char m = masked ? 0x80 : 0;
  if (len < 126) {
    h[1] = (unsigned char) (m | len);
  } else if (len < 65536) {
    h[1] = m | 126;
    h[2] = (unsigned char) (len >> 8);
    h[3] = (unsigned char) len;
    n = 4;
  } else {
    h[1] = m | 127;
    for (int i = 0; i < 8; i++) h[2 + i] = (unsigned char) ((uint64_t) len >> (56 - 8 * i));
    n = 10;
  }
  return n;
}

static void build_frames(void) {
  s_payload = malloc(s_size);
  for (size_t i = 0; i < s_size; i++) s_payload[i] = (unsigned char) (i * 31 + 7);
  s_frame = malloc(s_size + 14);
  size_t n = frame_head(s_frame, s_size, 1);
  static const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  memcpy(s_frame + n, key, 4);
  n += 4;
  for (size_t i = 0; i < s_size; i++) s_frame[n + i] = s_payload[i] ^ key[i % 4];
  s_frame_len = n + s_size;
  unsigned char h[14];
  s_echo_head = frame_head(h, s_size, 0);
}

/* Blocking connect and opening handshake; the socket is then non-blocking. */
static int open_client(void) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t) s_port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  struct timeval tv = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  if (connect(fd, (struct sockaddr *) &sa, sizeof(sa)) != 0) goto fail;
  char req[256];
  int n = snprintf(req, sizeof(req),
                   "GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Protocol: echo\r\nSec-WebSocket-Version: 13\r\n\r\n",
                   s_port);
  if (send(fd, req, (size_t) n, MSG_NOSIGNAL) != n) goto fail;
  /* Read the 101 response byte by byte: nothing may be taken from behind it. */
  char resp[1024];
  size_t got = 0;
  while (got < sizeof(resp) - 1) {
    if (recv(fd, resp + got, 1, 0) != 1) goto fail;
    got++;
    if (got >= 4 && memcmp(resp + got - 4, "\r\n\r\n", 4) == 0) break;
  }
  resp[got] = '\0';
  if (strncmp(resp, "HTTP/1.1 101", 12) != 0) {
    fprintf(stderr, "upgrade refused: %.40s\n", resp);
    goto fail;
  }
  return fd;
fail:
  close(fd);
  return -1;
}

/* Writes what the socket takes of the rest of the frame. */
static int send_rest(struct client *c) {
  while (c->sent < s_frame_len) {
    ssize_t n = send(c->fd, s_frame + c->sent, s_frame_len - c->sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n <= 0) return -1;
    c->sent += (size_t) n;
  }
  return 0;
}

static int start_send(struct client *c) {
  c->sent = 0;
  return send_rest(c);
}

static void set_out(int ep, struct client *c, int on) {
  if (c->want_out == on) return;
  struct epoll_event ev = {.events = EPOLLIN | (on ? EPOLLOUT : 0), .data.ptr = c};
  epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
  c->want_out = on;
}

/* Reads what is there; 1 when the whole echo has arrived, 0 not yet, -1 error. */
static int receive(struct client *c) {
  size_t total = s_echo_head + s_size;
  for (;;) {
    ssize_t n = recv(c->fd, c->in + c->got, total - c->got, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n <= 0) return -1;
    c->got += (size_t) n;
    if (c->got == total) break;
  }
  c->got = 0;
  unsigned char h[14];
  frame_head(h, s_size, 0);
  if (memcmp(c->in, h, s_echo_head) != 0) return -1;
  const unsigned char *p = c->in + s_echo_head;
  /* The ends and a sample in between prove an echo, not just a length. */
  if (p[0] != s_payload[0] || p[s_size - 1] != s_payload[s_size - 1] ||
      p[s_size / 2] != s_payload[s_size / 2]) {
    return -1;
  }
  return 1;
}

static void *run(void *arg) {
  struct worker *w = arg;
  int ep = epoll_create1(0);
  for (int i = 0; i < w->nclients; i++) {
    struct client *c = &w->clients[i];
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
    epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
  }
  while (now() < s_start) usleep(100);
  for (int i = 0; i < w->nclients; i++) {
    if (start_send(&w->clients[i]) != 0) w->errors++;
    if (w->clients[i].sent < s_frame_len) set_out(ep, &w->clients[i], 1);
  }
  struct epoll_event evs[64];
  double t;
  while ((t = now()) < s_end && w->errors == 0) {
    int n = epoll_wait(ep, evs, 64, 100);
    for (int i = 0; i < n; i++) {
      struct client *c = evs[i].data.ptr;
      if (evs[i].events & EPOLLOUT) {
        if (send_rest(c) != 0) w->errors++;
        if (c->sent == s_frame_len) set_out(ep, c, 0);
      }
      if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        int r = receive(c);
        if (r < 0) {
          w->errors++;
        } else if (r > 0) {
          if (t >= s_warm_end) w->round_trips++;
          if (start_send(c) != 0) w->errors++;
          set_out(ep, c, c->sent < s_frame_len);
        }
      }
    }
  }
  close(ep);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc < 5 || argc > 6) {
    fprintf(stderr, "usage: %s PORT CLIENTS SIZE SECONDS [THREADS]\n", argv[0]);
    return 2;
  }
  s_port = atoi(argv[1]);
  int nclients = atoi(argv[2]);
  long size = atol(argv[3]);
  double seconds = atof(argv[4]);
  int nthreads = argc == 6 ? atoi(argv[5]) : 1;
  if (s_port <= 0 || nclients <= 0 || size <= 0 || seconds <= 0 || nthreads <= 0) {
    fprintf(stderr, "bad arguments\n");
    return 2;
  }
  if (nthreads > nclients) nthreads = nclients;
  s_size = (size_t) size;
  build_frames();

  struct client *clients = calloc((size_t) nclients, sizeof(*clients));
  for (int i = 0; i < nclients; i++) {
    clients[i].fd = open_client();
    if (clients[i].fd < 0) {
      fprintf(stderr, "client %d cannot connect\n", i);
      return 1;
    }
    clients[i].in = malloc(s_echo_head + s_size);
  }
  struct worker *workers = calloc((size_t) nthreads, sizeof(*workers));
  /* Clients are dealt out in blocks, one block per thread. */
  for (int t = 0, first = 0; t < nthreads; t++) {
    int k = nclients / nthreads + (t < nclients % nthreads);
    workers[t].clients = clients + first;
    workers[t].nclients = k;
    first += k;
  }
  s_start = now() + 0.05;
  s_warm_end = s_start + WARMUP_SECONDS;
  s_end = s_warm_end + seconds;
  for (int t = 0; t < nthreads; t++) pthread_create(&workers[t].thread, NULL, run, &workers[t]);
  long total = 0, errors = 0;
  for (int t = 0; t < nthreads; t++) {
    pthread_join(workers[t].thread, NULL);
    total += workers[t].round_trips;
    errors += workers[t].errors;
  }
  double rate = (double) total / seconds;
  printf("round_trips %ld seconds %.3f rate %.1f mbps %.3f errors %ld\n", total, seconds, rate,
         rate * (double) s_size / 1e6, errors);
  for (int i = 0; i < nclients; i++) {
    close(clients[i].fd);
    free(clients[i].in);
  }
  free(clients);
  free(workers);
  free(s_frame);
  free(s_payload);
  return errors == 0 ? 0 : 1;
}
