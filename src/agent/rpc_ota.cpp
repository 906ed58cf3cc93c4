// Firmware update methods: "OTA.Begin" announces an image, "OTA.Write"
// carries it in Base64 chunks, "OTA.End" closes the update. Progress goes
// to the cloud as "State.Set" notifications. A "sha256" given to
// "OTA.Begin" is checked at "OTA.End".
#include <ctype.h>
#include <stdint.h>

#include "agent_internal.h"

namespace velvo {
namespace {

// 64 hexadecimal digits, lowered into out (65 bytes).
bool sha256_param(const jsonrpc_request *r, char *out) {
  if (tarn_get_string(r->params, r->params_len, "$.sha256", out, 65) != 64) return false;
  for (int i = 0; i < 64; i++) {
    if (!isxdigit((unsigned char) out[i])) return false;
    out[i] = (char) tolower((unsigned char) out[i]);
  }
  return true;
}

}  // namespace

int ota_percent(int32_t written, int32_t size) {
  // 64-bit, so that images past 21 MB do not overflow the product.
  return (int) ((int64_t) written * 100 / size);
}

void otabegin(jsonrpc_request *r) {
  if (s_agent.ota.size != 0) {
    jsonrpc_return_error(r, 400, "already in progress", nullptr);
    return;
  }
  double size = 0;
  // Out of range no update starts, as without a size.
  if (tarn_get_number(r->params, r->params_len, "$.size", &size) && size > INT32_MIN - 1.0 &&
      size < INT32_MAX + 1.0) {
    s_agent.ota.size = (int32_t) size;
  }
  if (s_agent.ota.size != 0) {
    char sha[65];
    ota_area_begin(sha256_param(r, sha) ? sha : nullptr);
  }
  VelvoNotify("State.Set", "{%Q:{%Q:0}}", "ota", "percent");
  jsonrpc_return_success(r, "true");
  CX_INFO(("Starting OTA: %.*s", (int) r->params_len, r->params));
}

void otawrite(jsonrpc_request *r) {
  if (s_agent.ota.size == 0) {
    jsonrpc_return_error(r, 400, "call OTA.Begin", nullptr);
    return;
  }
  const char *data = nullptr;
  int len = 0;
  if (tarn_find(r->params, r->params_len, "$.data", &data, &len) != TARN_TOKEN_STRING) {
    jsonrpc_return_error(r, -32602, "data required", nullptr);
    return;
  }
  // Decoded in place over the string's own bytes in the receive buffer.
  char *bytes = const_cast<char *>(data);
  int n = tarn_base64_dec(data + 1, len - 2, bytes, len);
  int64_t written = (int64_t) s_agent.ota.written + n;
  s_agent.ota.written = written > INT32_MAX ? INT32_MAX : (int32_t) written;
  CX_INFO(("OTA write: got %d bytes", n));
  ota_write_chunk(bytes, (size_t) n);
  int percent = ota_percent(s_agent.ota.written, s_agent.ota.size);
  VelvoNotify("State.Set", "{%Q:{%Q:%d}}", "ota", "percent", percent);
  jsonrpc_return_success(r, "{%Q:%d}", "queued", n);
}

void otaend(jsonrpc_request *r) {
  s_agent.ota.written = 0;
  s_agent.ota.size = 0;
  std::string got, expected;
  bool stored = ota_area_end(&got, &expected);
  VelvoNotify("State.Set", "{%Q:{%Q:null}}", "ota", "percent");
  // Only an update that announced its hash can fail here.
  if (!expected.empty() && got != expected) {
    jsonrpc_return_error(r, 400, "image check failed: SHA-256 mismatch", "{%Q:%Q,%Q:%Q}",
                         "expected", expected.c_str(), "received", got.c_str());
  } else if (!expected.empty() && !stored) {
    jsonrpc_return_error(r, 500, "cannot store the image", nullptr);
  } else {
    jsonrpc_return_success(r, "true");
  }
  CX_INFO(("%s", "Finished OTA"));
}

}  // namespace velvo
