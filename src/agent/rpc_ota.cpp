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

// Padded standard Base64 as it stands in the JSON text: a backslash
// escape or a stray '=' would otherwise decode to other bytes.
bool base64_text(const char *s, int n) {
  if (n % 4 != 0) return false;
  int pad = n > 0 && s[n - 1] == '=' ? (s[n - 2] == '=' ? 2 : 1) : 0;
  for (int i = 0; i < n - pad; i++) {
    if (!isalnum((unsigned char) s[i]) && s[i] != '+' && s[i] != '/') return false;
  }
  return true;
}

}  // namespace

int ota_percent(int32_t written, int32_t size) {
  // 64-bit, so that images past 21 MB do not overflow the product.
  return (int) ((int64_t) written * 100 / size);
}

namespace {

// Tells the device program (VELVO_EVENT_OTA_*).
void raise_ota_event(int event, int32_t size, int32_t written, int ok) {
  velvo_ota_event e = {size, written, ota_percent(written, size), ok};
  VelvoTriggerEvent(event, &e);
}

}  // namespace

void otabegin(jsonrpc_request *r) {
  if (s_agent.ota.size != 0) {
    jsonrpc_return_error(r, 400, "already in progress", nullptr);
    return;
  }
  double size = 0;
  bool sized = tarn_get_number(r->params, r->params_len, "$.size", &size);
  if (sized && size < 0) {
    jsonrpc_return_error(r, -32602, "size must not be negative", nullptr);
    return;
  }
  // An unchecked image is only one that announced no hash at all.
  char sha[65];
  bool hashed =
      tarn_find(r->params, r->params_len, "$.sha256", nullptr, nullptr) != TARN_TOKEN_NONE;
  if (hashed && !sha256_param(r, sha)) {
    jsonrpc_return_error(r, -32602, "sha256 must be 64 hex digits", nullptr);
    return;
  }
  // Past 2^31 no update starts, as without a size.
  if (sized && size < INT32_MAX + 1.0) s_agent.ota.size = (int32_t) size;
  if (s_agent.ota.size != 0) {
    ota_area_begin(hashed ? sha : nullptr);
    raise_ota_event(VELVO_EVENT_OTA_BEGIN, s_agent.ota.size, 0, 0);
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
  if (!base64_text(data + 1, len - 2)) {
    jsonrpc_return_error(r, -32602, "data is not Base64", nullptr);
    return;
  }
  // Decoded in place over the string's own bytes in the receive buffer.
  char *bytes = const_cast<char *>(data);
  int n = tarn_base64_dec(data + 1, len - 2, bytes, len);
  if (n > s_agent.ota.size - s_agent.ota.written) {
    jsonrpc_return_error(r, 400, "data past the announced size", "{%Q:%d,%Q:%d,%Q:%d}", "size",
                         s_agent.ota.size, "written", s_agent.ota.written, "chunk", n);
    return;
  }
  s_agent.ota.written += n;
  CX_INFO(("OTA write: got %d bytes", n));
  ota_write_chunk(bytes, (size_t) n);
  int percent = ota_percent(s_agent.ota.written, s_agent.ota.size);
  raise_ota_event(VELVO_EVENT_OTA_WRITE, s_agent.ota.size, s_agent.ota.written, 0);
  VelvoNotify("State.Set", "{%Q:{%Q:%d}}", "ota", "percent", percent);
  jsonrpc_return_success(r, "{%Q:%d}", "queued", n);
}

void otaend(jsonrpc_request *r) {
  int32_t size = s_agent.ota.size, written = s_agent.ota.written;
  s_agent.ota.written = 0;
  s_agent.ota.size = 0;
  std::string got, expected;
  bool stored = ota_area_end(&got, &expected);
  VelvoNotify("State.Set", "{%Q:{%Q:null}}", "ota", "percent");
  // Only a whole image, and with its hash announced the right one, is taken.
  bool ok = written == size && (expected.empty() || (got == expected && stored));
  if (size != 0) raise_ota_event(VELVO_EVENT_OTA_END, size, written, ok);
  // Any answer ends the update; a short image or, with its hash
  // announced, another image fails.
  if (written != size) {
    jsonrpc_return_error(r, 400, "image incomplete", "{%Q:%d,%Q:%d}", "size", size, "written",
                         written);
  } else if (!expected.empty() && got != expected) {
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
