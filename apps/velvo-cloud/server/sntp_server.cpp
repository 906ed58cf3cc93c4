#include "sntp_server.h"

#include <string.h>

#include "data_dir.h"

namespace cloud {
namespace {

constexpr uint64_t kNtpEpochOffset = 2208988800ULL;  // seconds from 1900 to 1970

void put32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (unsigned char) (v >> (24 - 8 * i));
}

// Unix milliseconds as an NTP timestamp (seconds since 1900, fraction).
void put_timestamp(unsigned char *p, int64_t ms) {
  put32(p, (uint32_t) ((uint64_t) (ms / 1000) + kNtpEpochOffset));
  put32(p + 4, (uint32_t) (((uint64_t) (ms % 1000) << 32) / 1000));
}

}  // namespace

bool sntp_answer(const unsigned char *req, size_t len, int64_t rx_ms, int64_t tx_ms,
                 unsigned char out[48]) {
  if (len < 48) return false;
  int mode = req[0] & 7, version = (req[0] >> 3) & 7;
  if (mode != 3 || version < 1 || version > 4) return false;
  memset(out, 0, 48);
  out[0] = (unsigned char) ((version << 3) | 4);  // no leap warning, server
  out[1] = 1;                                     // stratum 1: a reference clock
  out[2] = req[2];                                // the client's poll interval
  out[3] = (unsigned char) -20;                   // precision about 1 us
  put32(out + 8, 1 << 10);                        // root dispersion 1/64 s
  memcpy(out + 12, "LOCL", 4);
  put_timestamp(out + 16, rx_ms);  // reference: the clock is always "fresh"
  memcpy(out + 24, req + 40, 8);   // originate = the request's transmit time
  put_timestamp(out + 32, rx_ms);
  put_timestamp(out + 40, tx_ms);
  return true;
}

bool SntpServer::start(cx_mgr *mgr, const std::string &host, uint16_t port) {
  mgr_ = mgr;
  host_ = host;
  port_ = port;
  return open();
}

bool SntpServer::open() {
  std::string url = "udp://" + url_host(host_) + ":" + std::to_string(port_);
  conn_ = cx_listen(mgr_, url.c_str(), handler, this);
  if (conn_ == nullptr) return false;
  port_ = cx_ntohs(conn_->loc.port);  // a reopened listener keeps the port
  return true;
}

void SntpServer::check() {
  if (conn_ == nullptr && mgr_ != nullptr) open();
}

void SntpServer::handler(cx_connection *c, int ev, void *ev_data, void *fn_data) {
  SntpServer *self = static_cast<SntpServer *>(fn_data);
  if (ev == CX_EV_READ) {
    int64_t rx = (int64_t) cx_millis();
    const cx_str *dgram = static_cast<const cx_str *>(ev_data);
    unsigned char answer[48];
    // c->rem is the datagram's sender: the answer goes back to it.
    if (sntp_answer((const unsigned char *) dgram->ptr, dgram->len, rx, (int64_t) cx_millis(),
                    answer)) {
      cx_send(c, answer, sizeof(answer));
      self->answered_++;
    }
    c->recv.len = 0;
  } else if (ev == CX_EV_CLOSE && c == self->conn_) {
    self->conn_ = nullptr;
  }
}

}  // namespace cloud
