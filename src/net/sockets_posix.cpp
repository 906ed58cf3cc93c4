// The socket seam on the system's own sockets.
#include <fcntl.h>
#include <unistd.h>

#include "sockets.h"

namespace cx_sock {

int open(int domain, int type, int protocol) { return ::socket(domain, type, protocol); }
// The leading :: is needed: a plain close(fd) in this namespace would find this wrapper first and
// call itself without end.
int close(int fd) { return ::close(fd); }
int bind(int fd, const sockaddr *a, socklen_t len) { return ::bind(fd, a, len); }
int listen(int fd, int backlog) { return ::listen(fd, backlog); }
int accept(int fd, sockaddr *a, socklen_t *len) { return ::accept(fd, a, len); }
int connect(int fd, const sockaddr *a, socklen_t len) { return ::connect(fd, a, len); }
// Flags pass through unchanged, so the caller's MSG_NOSIGNAL is what keeps a closed peer from
// raising SIGPIPE.
long send(int fd, const void *buf, size_t len, int flags) { return ::send(fd, buf, len, flags); }
long recv(int fd, void *buf, size_t len, int flags) { return ::recv(fd, buf, len, flags); }

long sendto(int fd, const void *buf, size_t len, int flags, const sockaddr *a, socklen_t alen) {
  return ::sendto(fd, buf, len, flags, a, alen);
}

long recvfrom(int fd, void *buf, size_t len, int flags, sockaddr *a, socklen_t *alen) {
  return ::recvfrom(fd, buf, len, flags, a, alen);
}

int getsockname(int fd, sockaddr *a, socklen_t *len) { return ::getsockname(fd, a, len); }
int getpeername(int fd, sockaddr *a, socklen_t *len) { return ::getpeername(fd, a, len); }

int setsockopt(int fd, int level, int name, const void *v, socklen_t len) {
  return ::setsockopt(fd, level, name, v, len);
}

void set_non_blocking(int fd) {
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  // Close-on-exec is a descriptor flag, apart from the status flags, hence a second call.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

int poll(pollfd *fds, nfds_t n, int ms) { return ::poll(fds, n, ms); }

// The system already reports a refusal as ECONNREFUSED, so the second argument is ignored. Reading
// SO_ERROR also clears it: a repeated call gives 0 unless a new error arrived.
int error_of(int fd, bool) {
  int err = 0;
  socklen_t len = sizeof(err);
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 ? err : 0;
}

}  // namespace cx_sock

