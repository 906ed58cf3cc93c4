// A small SNTP server: answers each client request with this host's clock,
// so that devices set their clocks without reaching the internet.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "cx.h"

namespace cloud {

// The 48-byte answer to one request received at rx_ms and answered at
// tx_ms (Unix milliseconds): stratum 1 with reference "LOCL", the
// request's version, its transmit time as our originate time. False for a
// datagram that is no client request (too short, mode other than 3,
// version other than 1 to 4).
bool sntp_answer(const unsigned char *req, size_t len, int64_t rx_ms, int64_t tx_ms,
                 unsigned char out[48]);

class SntpServer {
 public:
  // Listens on host:port (port 0: chosen by the system).
  bool start(cx_mgr *mgr, const std::string &host, uint16_t port);
  uint16_t port() const { return port_; }
  unsigned long answered() const { return answered_; }
  // Opens the listener again should it have closed (an empty datagram
  // ends a UDP connection); call it now and then.
  void check();

 private:
  static void handler(cx_connection *c, int ev, void *ev_data, void *fn_data);
  bool open();

  cx_mgr *mgr_ = nullptr;
  cx_connection *conn_ = nullptr;
  std::string host_;
  uint16_t port_ = 0;
  unsigned long answered_ = 0;
};

}  // namespace cloud
