// Network start of a device the agent brings online, and the provisioning
// endpoint offered while it runs as an access point.
#include <stdio.h>
#include <string.h>

#include "agent_internal.h"

namespace velvo {

void init_wifi(void (*fn)(const char *, const char *), const char *name, const char *pass) {
  record_start_time();
  velvo_port_wifi_start(fn, name, pass);
  s_agent.VelvoState = name != nullptr ? VELVO_EVENT_NETWORK_CONNECTED : VELVO_EVENT_NETWORK_AP;
  VelvoTriggerEvent(s_agent.VelvoState, nullptr);
  start_agent_thread();
}

namespace {

constexpr const char kReplyHead[] =
    "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: "
    "application/json\r\nContent-Length: %d\r\n\r\n%s";

void reply(cx_connection *c, const char *fmt, const char *arg = nullptr) {
  char body[256];
  memset(body, 0, sizeof(body));
  snprintf(body, sizeof(body), fmt, arg);
  cx_printf(c, kReplyHead, (int) strlen(body), body);
}

// Stores the string at path as the entry name. The configuration store
// refuses line breaks, so a client cannot add entries of its own.
bool store(cx_str body, const char *path, const char *name) {
  char value[100];
  if (tarn_get_string(body.ptr, (int) body.len, path, value, sizeof(value)) < 0) return false;
  return VelvoConfigSet(name, value) == 0;
}

void setup(cx_connection *c, cx_str body) {
  if (!store(body, "$.ssid", "wifi.sta.ssid") || !store(body, "$.pass", "wifi.sta.pass")) {
    reply(c, "{\"error\":\"set ssid and pass\"}\n");
    return;
  }
  reply(c, "{\"result\":true}\n");
  reboot_with_delay(3000);  // the reply leaves first
}

}  // namespace

void httpcb(cx_connection *c, int ev, void *ev_data, void *) {
  if (ev != CX_EV_HTTP_MSG) return;
  cx_http_message *hm = static_cast<cx_http_message *>(ev_data);
  if (cx_http_match_uri(hm, "/GetKey")) {
    if (s_agent.VelvoPublicKey != nullptr) {
      reply(c, "{\"result\":\"%s\"}\n", s_agent.VelvoPublicKey);
    } else {
      reply(c, "{\"error\":\"key not set\"}\n");
    }
  } else if (cx_http_match_uri(hm, "/setup") && hm->body.len > 0) {
    setup(c, hm->body);
  } else {
    reply(c, "{\"error\":\"use /setup endpoint\"}\n");
  }
}

}  // namespace velvo
