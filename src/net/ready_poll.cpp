// Readiness by one poll() call over this cycle's connections.
#include <stdlib.h>

#include "ready.h"
#include "sockets.h"

namespace cx_core {

bool poll_wait(io_slot *slots, size_t n, int ms) {
  pollfd *fds = static_cast<pollfd *>(calloc(n + 1, sizeof(*fds)));
  if (fds == nullptr) {
    cx_sock::poll(nullptr, 0, ms);  // an idle loop still sleeps
    return false;
  }
  size_t nfds = 0;
  for (size_t i = 0; i < n; i++) {
    if (slots[i].events > 0) fds[nfds++] = {slots[i].fd, slots[i].events, 0};
  }
  bool ok = cx_sock::poll(fds, (nfds_t) nfds, ms) >= 0;
  nfds = 0;
  for (size_t i = 0; i < n; i++) {
    if (slots[i].events > 0) slots[i].revents = ok ? fds[nfds++].revents : 0;
  }
  free(fds);
  return ok;
}

}  // namespace cx_core
