/*
 * Holds N idle keep-alive HTTP connections to a server on 127.0.0.1: each
 * connection in turn is opened, sends one GET of PATH and reads the whole
 * response, and then stays open without traffic. Prints "ready N" once all
 * are held and keeps them until its standard input ends or SIGTERM.
 *
 *   conn_hold PORT N PATH
 *
 * Exit status 1 when a connection could not be opened or answered.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Reads one response with a Content-Length body; 0 when complete. */
static int read_response(int fd) {
  char buf[8192];
  size_t got = 0;
  long want = -1;
  for (;;) {
    ssize_t n = recv(fd, buf + got, sizeof(buf) - 1 - got, 0);
    if (n <= 0) return -1;
    got += (size_t) n;
    buf[got] = '\0';
    char *end = strstr(buf, "\r\n\r\n");
    if (end == NULL) {
      if (got == sizeof(buf) - 1) return -1;
      continue;
    }
    if (want < 0) {
      const char *cl = strcasestr(buf, "\r\nContent-Length:");
      if (cl == NULL || cl > end) return -1;
      want = (long) (end + 4 - buf) + strtol(cl + 17, NULL, 10);
    }
    if ((long) got >= want) return (long) got == want ? 0 : -1;
    /* A longer body is read and dropped beyond the buffer. */
    if (got == sizeof(buf) - 1) {
      size_t head = (size_t) (end + 4 - buf);
      want -= (long) (got - head);
      got = head;
    }
  }
}

static int open_one(int port, const char *path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  struct timeval tv = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = htons((unsigned short) port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char req[512];
  int n = snprintf(req, sizeof(req), "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", path, port);
  const char *step = NULL;
  if (connect(fd, (struct sockaddr *) &sa, sizeof(sa)) != 0) {
    step = "connect";
  } else if (send(fd, req, (size_t) n, MSG_NOSIGNAL) != n) {
    step = "send";
  } else if (read_response(fd) != 0) {
    step = "response";
  }
  if (step != NULL) {
    fprintf(stderr, "%s: %s\n", step, strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s PORT N PATH\n", argv[0]);
    return 2;
  }
  int port = atoi(argv[1]);
  long n = atol(argv[2]);
  if (port <= 0 || n <= 0) return 2;
  int *fds = calloc((size_t) n, sizeof(*fds));
  for (long i = 0; i < n; i++) {
    fds[i] = open_one(port, argv[3]);
    if (fds[i] < 0) {
      fprintf(stderr, "connection %ld failed\n", i);
      return 1;
    }
  }
  printf("ready %ld\n", n);
  fflush(stdout);
  /* Idle until told to stop: the standard input closes or a signal ends us. */
  char c;
  while (read(0, &c, 1) > 0) {
  }
  for (long i = 0; i < n; i++) close(fds[i]);
  free(fds);
  return 0;
}
