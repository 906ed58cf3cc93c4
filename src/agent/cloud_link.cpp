// The cloud link: a WebSocket (over TLS) carrying JSON-RPC frames both
// ways, and the SNTP handler whose first answer lets the link open.
#include <stdlib.h>
#include <string.h>

#include "agent_internal.h"
#include "device/device.h"

namespace velvo {
namespace {

std::string s_link_url;               // the URL s_conn was opened with
const char *s_refused_url = nullptr;  // plain URL already reported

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
  opts.ca = s_pem;
  opts.srvname = cx_url_host(s_link_url.c_str());  // the certificate must name it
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
  jsonrpc_ctx_process(&jsonrpc_default_context, wm->data.ptr, (int32_t) n,
                      tarn_print_dynamic_buf, &reply, &s_ota);
  if (reply != nullptr) {
    net_conn_writer(reply, (int) strlen(reply), nullptr);
    free(reply);
  } else {
    CX_VERBOSE(("%s", "RPC unhandled"));
  }
}

}  // namespace

bool link_allowed(const char *url) {
  return cx_url_is_ssl(url) || is_loopback(cx_url_host(url));
}

void open_link(cx_mgr *mgr) {
  if (!link_allowed(s_VelvoURL)) {
    // The password is a bearer secret: never in clear text off this host.
    if (s_refused_url != s_VelvoURL) {
      CX_ERROR(("not connecting to %s: without TLS only a loopback host may have the password",
                s_VelvoURL));
      s_refused_url = s_VelvoURL;
    }
    return;
  }
  // The handler works on this copy: a new URL set meanwhile cannot turn a
  // TLS link into a plain one.
  s_link_url = s_VelvoURL;
  s_conn = cx_ws_connect(mgr, s_link_url.c_str(), dev_cb, nullptr,
                         "Origin: %s\r\nAuthorization: Bearer %s\r\n", s_link_url.c_str(),
                         s_VelvoPassword);
}

void dev_cb(cx_connection *c, int ev, void *ev_data, void *) {
  switch (ev) {
    case CX_EV_CONNECT:
      if (cx_url_is_ssl(s_link_url.c_str())) start_tls(c);
      break;
    case CX_EV_WS_OPEN:
      CX_INFO(("connected to %s", s_link_url.c_str()));
      s_VelvoState = VELVO_EVENT_CLOUD_CONNECTED;
      VelvoTriggerEvent(VELVO_EVENT_CLOUD_CONNECTED, nullptr);
      break;
    case CX_EV_WS_MSG:
      handle_frame(static_cast<cx_ws_message *>(ev_data));
      break;
    case CX_EV_CLOSE:
      if (c == s_conn) s_conn = nullptr;
      CX_INFO(("disconnected, ram %lu", velvo_get_free_ram()));
      if (s_VelvoState == VELVO_EVENT_CLOUD_CONNECTED) s_VelvoState = VELVO_EVENT_NETWORK_CONNECTED;
      VelvoTriggerEvent(s_VelvoState, nullptr);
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
    s_time_set = true;  // also when the host refused the setting
  } else if (ev == CX_EV_CLOSE && c == s_sntp) {
    s_sntp = nullptr;
  }
}

}  // namespace velvo

extern "C" int net_conn_writer(const char *frame, int len, void *) {
  velvo::AgentLock lock;
  cx_connection *c = velvo::s_conn;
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
