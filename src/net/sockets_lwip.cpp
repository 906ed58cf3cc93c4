// The socket seam on lwIP's socket API. The stack itself (tcpip_init, the
// network interfaces) is the port's to start before the first socket. The
// pair of cx_mkpipe, on 127.0.0.1, loops back through the default
// interface (Debian's build has no loopback interface of its own), so one
// must be up by then.
#include <errno.h>
#include <fcntl.h>

#include <lwip/sockets.h>

#include "sockets.h"

namespace cx_sock {

int open(int domain, int type, int protocol) { return lwip_socket(domain, type, protocol); }
int close(int fd) { return lwip_close(fd); }
int bind(int fd, const sockaddr *a, socklen_t len) { return lwip_bind(fd, a, len); }
int listen(int fd, int backlog) { return lwip_listen(fd, backlog); }
int accept(int fd, sockaddr *a, socklen_t *len) { return lwip_accept(fd, a, len); }
int connect(int fd, const sockaddr *a, socklen_t len) { return lwip_connect(fd, a, len); }

// lwIP raises no signal for a closed peer; the flag means nothing to it.
long send(int fd, const void *buf, size_t len, int flags) {
  return lwip_send(fd, buf, len, flags & ~MSG_NOSIGNAL);
}

long recv(int fd, void *buf, size_t len, int flags) { return lwip_recv(fd, buf, len, flags); }

long sendto(int fd, const void *buf, size_t len, int flags, const sockaddr *a, socklen_t alen) {
  return lwip_sendto(fd, buf, len, flags & ~MSG_NOSIGNAL, a, alen);
}

long recvfrom(int fd, void *buf, size_t len, int flags, sockaddr *a, socklen_t *alen) {
  return lwip_recvfrom(fd, buf, len, flags, a, alen);
}

int getsockname(int fd, sockaddr *a, socklen_t *len) { return lwip_getsockname(fd, a, len); }
int getpeername(int fd, sockaddr *a, socklen_t *len) { return lwip_getpeername(fd, a, len); }

int setsockopt(int fd, int level, int name, const void *v, socklen_t len) {
  return lwip_setsockopt(fd, level, name, v, len);
}

// O_NONBLOCK is the one flag lwIP's sockets have.
void set_non_blocking(int fd) { lwip_fcntl(fd, F_SETFL, O_NONBLOCK); }

// lwip_poll takes no table for no sockets, yet waits without one.
int poll(pollfd *fds, nfds_t n, int ms) { return lwip_poll(n == 0 ? nullptr : fds, n, ms); }

// lwIP reports the reset that refuses a connection as ECONNRESET.
int error_of(int fd, bool connecting) {
  int err = 0;
  socklen_t len = sizeof(err);
  if (lwip_getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return 0;
  return connecting && err == ECONNRESET ? ECONNREFUSED : err;
}

}  // namespace cx_sock
