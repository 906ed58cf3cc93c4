// The one way from the networking library to a TCP/IP stack. Two
// back-ends implement it: the system's sockets (sockets_posix.cpp) and
// lwIP's socket API (sockets_lwip.cpp, built with VELVO_LWIP). Both take
// the system's sockaddr, pollfd, flag and errno values: lwIP's unix port is
// built on the system's socket headers.
//
// With lwIP, socket numbers are lwIP's own and overlap the process's file
// descriptors: a socket is never handed to a system call (file I/O, epoll,
// sendfile), and a descriptor that is not an lwIP socket cannot be polled.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>  // TCP option names (TCP_NODELAY, TCP_CORK)
#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>

// Whether sockets are the system's file descriptors, which epoll and
// sendfile() take.
#ifdef VELVO_LWIP
#define CX_SOCK_IS_FD 0
#else
#define CX_SOCK_IS_FD 1
#endif

namespace cx_sock {

int open(int domain, int type, int protocol);
int close(int fd);
int bind(int fd, const sockaddr *a, socklen_t len);
int listen(int fd, int backlog);
int accept(int fd, sockaddr *a, socklen_t *len);
int connect(int fd, const sockaddr *a, socklen_t len);
long send(int fd, const void *buf, size_t len, int flags);
long recv(int fd, void *buf, size_t len, int flags);
long sendto(int fd, const void *buf, size_t len, int flags, const sockaddr *a, socklen_t alen);
long recvfrom(int fd, void *buf, size_t len, int flags, sockaddr *a, socklen_t *alen);
int getsockname(int fd, sockaddr *a, socklen_t *len);
int getpeername(int fd, sockaddr *a, socklen_t *len);
int setsockopt(int fd, int level, int name, const void *v, socklen_t len);
// Non-blocking, and not inherited by programs this process starts.
void set_non_blocking(int fd);
// poll() over sockets only; n may be 0 (then it only waits).
int poll(pollfd *fds, nfds_t n, int ms);
// The socket's pending error (SO_ERROR), 0 for none. For a connect that
// failed (connecting) a refusal is ECONNREFUSED on every back-end.
int error_of(int fd, bool connecting);

}  // namespace cx_sock
