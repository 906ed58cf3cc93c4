// The device endpoint: a WebSocket over TLS on "/api/v2/rpc". Each device
// authenticates with its password as a bearer token against the device
// list; an unknown password gets 401 and no link. Over an open link the
// cloud sends JSON-RPC calls and matches the replies by id; every
// notification the device sends is kept in the event store.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cx.h"
#include "device_list.h"
#include "device_record.h"
#include "event_store.h"
#include "tarn.h"

namespace cloud {

// The end of one call: 200 with {"result":..} or {"error":..} as the
// device replied, or a failure of the cloud's own (409 device offline,
// 502 link lost before the reply, 504 no reply in time) with error_json.
using CallDone = std::function<void(int status, const std::string &json)>;


class DeviceLinks {
 public:
  DeviceLinks(DeviceList &devices, EventStore &events);
  DeviceLinks(const DeviceLinks &) = delete;
  DeviceLinks &operator=(const DeviceLinks &) = delete;

  // Listens on host:port (0: system-chosen) with TLS from the PEM texts.
  bool listen(cx_mgr *mgr, const std::string &host, uint16_t port, const std::string &cert_pem,
              const std::string &key_pem);
  uint16_t port() const { return port_; }
  // Device connections open at once, links included; past it the listener
  // waits until some close. serve sets it from the descriptor limit.
  void set_max_connections(long n) { max_conns_ = n; }

  // Every listed device, then any linked device no longer listed.
  std::vector<DeviceRecord> status();
  bool known(const std::string &name);

  // Sends a call; params is JSON text or "" for none. done runs exactly
  // once, from the event loop (or at once when the device is offline).
  void call(const std::string &device, const std::string &method, const std::string &params,
            int timeout_ms, CallDone done);
  // Time-outs of calls, of connections that never open a link, and of
  // links that stopped answering pings. Call a few times a second.
  void tick();

  // Refused attempts from one address wait before their 401, longer with
  // every failure (doubling from the first delay up to the last), so that
  // guessing passwords is slow; the loop goes on meanwhile. The count is
  // forgotten after a quiet while; past kMaxWaiting waiting attempts of
  // one address, further ones are closed at once.
  static constexpr uint64_t kRefuseFirstMs = 50, kRefuseMaxMs = 2000, kRefuseForgetMs = 60000;
  static constexpr int kMaxWaiting = 32;
  // The delay before the 401 of an address's failures-th refusal.
  static uint64_t refuse_delay_ms(int failures);

  // Connections are taken as fast as they come, and those that have not
  // spoken cost nothing but their socket: a flood of silent connections
  // cannot keep a device waiting behind it in the listen queue. What costs
  // is the TLS handshake: at most kHandshakesPerWindow begin per
  // kAcceptWindowMs (40 a second: a fleet of 1,000 links in some 25 s,
  // and a listing still answers within a few tens of ms). Connections
  // that spoke wait for a turn without being read, and the turns go round
  // the addresses waiting, so that no address takes them all.
  static constexpr int kHandshakesPerWindow = 2;
  static constexpr uint64_t kAcceptWindowMs = 50;
  // Per address, of connections that have no link yet: at most
  // kMaxSilentPerAddress that have sent nothing, kMaxPendingPerAddress in
  // all (a fleet on one machine links from one address); further ones are
  // closed at once.
  static constexpr int kMaxSilentPerAddress = 16, kMaxPendingPerAddress = 1024;

  // Limits, in milliseconds.
  static constexpr uint64_t kHelloMs = 2000;       // accept to its first bytes
  static constexpr uint64_t kHandshakeMs = 10000;  // handshake begun to open link
  static constexpr uint64_t kPingMs = 30000;       // quiet link: ping it
  static constexpr uint64_t kDeadMs = 75000;       // quiet link: close it
  static constexpr int kInfoMs = 30000;            // time for the device's Sys.GetInfo

 private:
  struct Link {
    cx_connection *c = nullptr;
    int64_t since_ms = 0;  // wall clock
    uint64_t last_rx = 0;  // mono_ms(), as every time-out here
    bool pinged = false;
    std::string address;
  };
  // Kept across links, for as long as the cloud runs.
  struct Record {
    int64_t last_seen_ms = 0;
    std::string fw_version, app, id;
    double uptime = -1;      // as reported at info_ms
    int64_t info_ms = 0;
  };
  struct Pending {
    cx_connection *link;
    uint64_t deadline;
    CallDone done;
  };
  struct Penalty {
    int failures = 0;
    uint64_t last_ms = 0;  // mono_ms()
    int waiting = 0;
  };
  // An accepted connection without a link yet.
  struct Unlinked {
    unsigned long id;
    std::string ip;
    uint64_t since;         // accepted, mono_ms()
    bool spoke;             // has sent bytes (the ClientHello, as a rule)
    bool waiting = false;   // spoke, not read until its handshake's turn
    uint64_t started = 0;   // its handshake began, mono_ms(); 0 not yet
  };
  struct Peer {  // an address's connections without a link
    int pending = 0, silent = 0;
    bool noted = false;      // its excess was noted
    uint64_t last_turn = 0;  // turns_given_ at its last handshake begun
  };
  struct Refusal {
    cx_connection *c;
    uint64_t due;  // mono_ms()
    std::string ip;
  };

  static void handler(cx_connection *c, int ev, void *ev_data, void *fn_data);
  static void next_window(void *arg);
  static int on_response(const char *frame, int len, void *data);
  static void on_method(jsonrpc_request *r);
  void on_request(cx_connection *c, cx_http_message *hm);
  void on_frame(cx_connection *c, const cx_str &data);
  void on_close(cx_connection *c);
  void on_accept(cx_connection *c);
  void on_ready(cx_connection *c);
  void start_handshake(cx_connection *c, Unlinked &u);
  void forget_unlinked(cx_connection *c);
  void grant_turns();
  void open_link(cx_connection *c, const std::string &name);
  void fail_calls(cx_connection *link, int status, const std::string &message);
  void ask_info(const std::string &name, cx_connection *link);
  void refuse(cx_connection *c, const char *why);
  void send_refusal(const Refusal &r);
  void seen(Link &l, const std::string &name);
  Link *link_of(cx_connection *c);

  DeviceList &devices_;
  EventStore &events_;
  cx_mgr *mgr_ = nullptr;
  cx_connection *listener_ = nullptr;
  int turns_ = kHandshakesPerWindow;  // handshakes that may begin in this window
  uint64_t turns_given_ = 0;
  long conns_ = 0, max_conns_ = 1L << 30;
  uint64_t full_noted_ = 0;  // mono_ms() of the last note of the cap
  uint16_t port_ = 0;
  std::string cert_, key_;
  jsonrpc_ctx rpc_{};
  jsonrpc_method any_method_{};
  cx_connection *current_ = nullptr;              // link whose frame is being processed
  std::map<std::string, Link> links_;             // by device name
  std::map<std::string, Record> records_;         // by device name
  std::map<cx_connection *, std::string> names_;  // link connection -> name
  std::map<cx_connection *, Unlinked> unlinked_;  // accepted, no link yet
  std::map<std::string, Peer> peers_;             // by address, of unlinked_
  // Waiting for their turn, in the order they spoke; the id tells a
  // connection from a later one at the same place.
  std::vector<std::pair<cx_connection *, unsigned long>> waiting_;
  std::map<long, Pending> pending_;               // by call id
  std::map<std::string, Penalty> penalties_;      // by the address refused
  std::vector<Refusal> refusals_;                 // waiting for their 401
  long next_id_ = 1;
  uint64_t last_list_check_ = 0;
};

}  // namespace cloud
