// The image check around the port's update area: the SHA-256 of what was
// stored, compared at the end with the one announced at the start.
#include <mbedtls/sha256.h>
#include <stdio.h>

#include "agent_internal.h"
#include "velvo_port.h"

namespace velvo {
namespace {

bool s_open = false;  // between begin and end
bool s_write_failed = false;
mbedtls_sha256_context s_sha;
std::string s_expected;  // lowercase hex, "" when none was announced
long s_bytes = 0;

}  // namespace

void ota_area_begin(const char *sha256_hex) {
  if (s_open) {
    velvo_port_update_end(false);
    mbedtls_sha256_free(&s_sha);
  }
  s_open = true;
  s_write_failed = !velvo_port_update_begin(s_ota.size > 0 ? (size_t) s_ota.size : 0);
  mbedtls_sha256_init(&s_sha);
  mbedtls_sha256_starts_ret(&s_sha, 0);
  s_expected = sha256_hex != nullptr ? sha256_hex : "";
  s_bytes = 0;
}

void ota_write_chunk(const void *buf, size_t len) {
  if (!s_open) return;
  if (!velvo_port_update_write(buf, len)) s_write_failed = true;
  mbedtls_sha256_update_ret(&s_sha, static_cast<const unsigned char *>(buf), len);
  s_bytes += (long) len;
}

bool ota_area_end(std::string *got, std::string *expected) {
  if (!s_open) return true;  // no update was open
  s_open = false;
  unsigned char h[32];
  mbedtls_sha256_finish_ret(&s_sha, h);
  mbedtls_sha256_free(&s_sha);
  char hex[65];
  for (int i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", h[i]);
  *got = hex;
  *expected = s_expected;
  bool stored = velvo_port_update_end(s_expected.empty() || s_expected == hex);
  CX_INFO(("OTA image: %ld bytes, SHA-256 %s", s_bytes, hex));
  return stored && !s_write_failed;
}

}  // namespace velvo
