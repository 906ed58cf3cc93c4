// The image check around the port's update area: the SHA-256 of what was
// stored, compared at the end with the one announced at the start.
#include <mbedtls/sha256.h>
#include <stdio.h>

#include "agent_internal.h"
#include "velvo_port.h"

namespace velvo {
void ota_area_begin(const char *sha256_hex) {
  if (s_agent.image.open) {
    velvo_port_update_end(false);
    mbedtls_sha256_free(&s_agent.image.sha);
  }
  s_agent.image.open = true;
  s_agent.image.write_failed =
      !velvo_port_update_begin(s_agent.ota.size > 0 ? (size_t) s_agent.ota.size : 0);
  mbedtls_sha256_init(&s_agent.image.sha);
  mbedtls_sha256_starts_ret(&s_agent.image.sha, 0);
  s_agent.image.expected = sha256_hex != nullptr ? sha256_hex : "";
  s_agent.image.bytes = 0;
}

void ota_write_chunk(const void *buf, size_t len) {
  if (!s_agent.image.open) return;
  if (!velvo_port_update_write(buf, len)) s_agent.image.write_failed = true;
  mbedtls_sha256_update_ret(&s_agent.image.sha, static_cast<const unsigned char *>(buf), len);
  s_agent.image.bytes += (long) len;
}

bool ota_area_end(std::string *got, std::string *expected) {
  if (!s_agent.image.open) return true;  // no update was open
  s_agent.image.open = false;
  unsigned char h[32];
  mbedtls_sha256_finish_ret(&s_agent.image.sha, h);
  mbedtls_sha256_free(&s_agent.image.sha);
  char hex[65];
  for (int i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", h[i]);
  *got = hex;
  *expected = s_agent.image.expected;
  bool stored =
      velvo_port_update_end(s_agent.image.expected.empty() || s_agent.image.expected == hex);
  CX_INFO(("OTA image: %ld bytes, SHA-256 %s", s_agent.image.bytes, hex));
  return stored && !s_agent.image.write_failed;
}

}  // namespace velvo
