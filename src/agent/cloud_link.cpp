// The cloud link: a WebSocket (over TLS) carrying JSON-RPC frames both
// ways, and the SNTP handler whose first answer lets the link open.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>

#include "agent_internal.h"

namespace velvo {
namespace {

// The reason of a connection error, as the operator reads it.
std::string error_reason(cx_connection *c, const char *msg) {
  if (strcmp(msg, "socket error") == 0 && c->fd != CX_INVALID_FD) {
    int err = 0;
    socklen_t len = sizeof(err);
    getsockopt(CX_FD(c), SOL_SOCKET, SO_ERROR, &err, &len);
    if (c->is_connecting && (err == ECONNREFUSED || err == 0)) {
      return "connection refused: no cloud listens at " + s_agent.link.url;
    }
    if (err != 0) return std::string(strerror(err)) + " (" + s_agent.link.url + ")";
  }
  if (strstr(msg, "DNS") != nullptr) {
    return "cannot find the cloud's host (" + s_agent.link.url + ")";
  }
  if (strncmp(msg, "TLS handshake", 13) == 0) {
    // Mbed TLS's code for a certificate that does not verify.
    if (strstr(msg, "0x2700") != nullptr) {
      return "TLS refused: the cloud's certificate is not trusted or names another host";
    }
    return std::string("TLS refused (") + msg + ")";
  }
  return msg;
}

// The status line of a refused upgrade, e.g. "HTTP/1.1 401 Unauthorized".
void note_refusal(cx_connection *c) {
  const char *p = reinterpret_cast<const char *>(c->recv.buf);
  size_t n = c->recv.len;
  if (!s_agent.link.problem.empty() || n < 12 || memcmp(p, "HTTP/1.", 7) != 0) return;
  const char *end = static_cast<const char *>(memchr(p, '\r', n));
  if (end == nullptr || memcmp(p + 9, "101", 3) == 0) return;
  std::string status(p + 9, (size_t) (end - p - 9));
  s_agent.link.problem = strncmp(status.c_str(), "401", 3) == 0
                             ? "the cloud refused the password (HTTP " + status + ")"
                             : "the cloud refused the link (HTTP " + status + ")";
}

void link_down() {
  if (s_agent.link.problem.empty()) {
    s_agent.link.problem = s_agent.link.opened
                               ? "the cloud closed the link"
                               : "the cloud closed the connection before the link opened";
  }
  s_agent.link.failures = s_agent.link.opened ? 1 : s_agent.link.failures + 1;
  uint32_t rnd = 0;
  cx_random(&rnd, sizeof(rnd));
  uint64_t wait = retry_delay_ms(s_agent.link.failures, rnd);
  s_agent.link.next_attempt_ms = cx_millis() + wait;
  CX_INFO(("%s: %s; next attempt in %lu s", s_agent.link.opened ? "link lost" : "no link",
           s_agent.link.problem.c_str(), (unsigned long) (wait < 1000 ? 1 : (wait + 999) / 1000)));
  s_agent.link.opened = false;
}

bool is_loopback(cx_str host) {
  cx_addr a;
  memset(&a, 0, sizeof(a));
  if (host.len == 0 || !cx_aton(host, &a)) return false;
  if (!a.is_ip6) return (cx_ntohl(a.ip) >> 24) == 127;
  static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return memcmp(a.ip6, one, sizeof(one)) == 0;
}

void start_tls(cx_connection *c) {
  cx_tls_opts opts;
  memset(&opts, 0, sizeof(opts));
  opts.ca = s_agent.pem;
  opts.srvname = cx_url_host(s_agent.link.url.c_str());  // the certificate must name it
  cx_tls_init(c, &opts);
}

void handle_frame(cx_ws_message *wm) {
  int n = (int) wm->data.len;
  // A frame may set a password: its value never reaches the log.
  if (cx_log_prefix(CX_LL_DEBUG, __FILE__, __LINE__, __func__)) {
    std::string shown = mask_secrets(std::string_view(wm->data.ptr, wm->data.len));
    cx_log("WS in: %d %.*s", n, shown.size() > 256 ? 256 : (int) shown.size(), shown.c_str());
  }
  char *reply = nullptr;
  jsonrpc_ctx_process(&jsonrpc_default_context, wm->data.ptr, (int32_t) n, tarn_print_dynamic_buf,
                      &reply, &s_agent.ota);
  if (reply != nullptr) {
    net_conn_writer(reply, (int) strlen(reply), nullptr);
    free(reply);
  } else {
    CX_VERBOSE(("%s", "RPC unhandled"));
  }
}

}  // namespace

uint64_t retry_delay_ms(int failures, uint32_t rnd) {
  if (failures <= 1) return 0;  // the next tick: within a second
  uint64_t ms = kRetryMaxMs;
  if (failures - 1 < 16) ms = std::min<uint64_t>(1000ULL << (failures - 1), kRetryMaxMs);
  // A quarter of it is random, so that a fleet that lost its cloud at once
  // does not come back at once.
  return ms - (ms / 4) * (rnd % 1024) / 1024;
}

bool link_due() { return cx_millis() >= s_agent.link.next_attempt_ms; }

bool link_allowed(const char *url) {
  return cx_url_is_ssl(url) || is_loopback(cx_url_host(url));
}

void open_link(cx_mgr *mgr) {
  if (!link_allowed(s_agent.VelvoURL)) {
    // The password is a bearer secret: never in clear text off this host.
    if (s_agent.link.refused != s_agent.VelvoURL) {
      CX_ERROR(("not connecting to %s: without TLS only a loopback host may have the password",
                s_agent.VelvoURL));
      s_agent.link.refused = s_agent.VelvoURL;
    }
    return;
  }
  // The handler works on this copy: a new URL set meanwhile cannot turn a
  // TLS link into a plain one.
  s_agent.link.url = s_agent.VelvoURL;
  s_agent.link.problem.clear();
  s_agent.conn = cx_ws_connect(mgr, s_agent.link.url.c_str(), dev_cb, nullptr,
                               "Origin: %s\r\nAuthorization: Bearer %s\r\n",
                               s_agent.link.url.c_str(), s_agent.VelvoPassword);
}

void dev_cb(cx_connection *c, int ev, void *ev_data, void *) {
  switch (ev) {
    case CX_EV_CONNECT:
      if (cx_url_is_ssl(s_agent.link.url.c_str())) start_tls(c);
      break;
    case CX_EV_READ:
      if (!c->is_websocket) note_refusal(c);
      break;
    case CX_EV_ERROR:
      if (s_agent.link.problem.empty()) {
        s_agent.link.problem = error_reason(c, static_cast<const char *>(ev_data));
      }
      break;
    case CX_EV_WS_OPEN:
      CX_INFO(("connected to %s", s_agent.link.url.c_str()));
      s_agent.link.opened = true;
      s_agent.link.failures = 0;
      s_agent.link.problem.clear();
      s_agent.VelvoState = VELVO_EVENT_CLOUD_CONNECTED;
      VelvoTriggerEvent(VELVO_EVENT_CLOUD_CONNECTED, nullptr);
      break;
    case CX_EV_WS_MSG:
      handle_frame(static_cast<cx_ws_message *>(ev_data));
      break;
    case CX_EV_CLOSE:
      if (c == s_agent.conn) s_agent.conn = nullptr;
      CX_INFO(("disconnected, ram %lu", velvo_port_free_ram()));
      link_down();
      if (s_agent.VelvoState == VELVO_EVENT_CLOUD_CONNECTED) {
        s_agent.VelvoState = VELVO_EVENT_NETWORK_CONNECTED;
      }
      VelvoTriggerEvent(s_agent.VelvoState, nullptr);
      break;
    default:
      break;
  }
}

void sntpcb(cx_connection *c, int ev, void *ev_data, void *) {
  if (ev == CX_EV_SNTP_TIME) {
    int64_t ms = *static_cast<int64_t *>(ev_data);
    CX_INFO(("SNTP: setting time to %u.%u", (unsigned) (ms / 1000), (unsigned) (ms % 1000)));
    set_clock(ms);
    s_agent.time_set = true;  // also when the host refused the setting
  } else if (ev == CX_EV_CLOSE && c == s_agent.sntp) {
    s_agent.sntp = nullptr;
  }
}

}  // namespace velvo

extern "C" size_t VelvoSimLinkProblem(char *buf, size_t size) {
  velvo::AgentLock lock;
  const std::string &p = velvo::s_agent.link.problem;
  if (size > 0) {
    size_t n = p.size() < size - 1 ? p.size() : size - 1;
    memcpy(buf, p.data(), n);
    buf[n] = '\0';
  }
  return p.size();
}

extern "C" int net_conn_writer(const char *frame, int len, void *) {
  velvo::AgentLock lock;
  cx_connection *c = velvo::s_agent.conn;
  if (c == nullptr || !c->is_websocket) return 0;
  int n = len;
  while (n > 0 && (frame[n - 1] == ' ' || (frame[n - 1] >= '\t' && frame[n - 1] <= '\r'))) n--;
  // A reply may carry the configuration file: its data is masked.
  if (cx_log_prefix(CX_LL_DEBUG, __FILE__, __LINE__, __func__)) {
    std::string shown = velvo::mask_secrets(std::string_view(frame, (size_t) n));
    cx_log("WS OUT: %.*s", (int) shown.size(), shown.c_str());
  }
  cx_ws_send(c, frame, (size_t) n, CX_WS_OP_TEXT);
  return len;
}
