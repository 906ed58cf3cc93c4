// The simulated firmware update area: the image goes to "velvo.ota" in the
// data directory, where a user or a test can compare it with what was
// sent, and each chunk waits as long as a flash write would (a simulator
// setting, one second unless set). With a SHA-256 announced at the start
// the image is checked at the end.
#include <errno.h>
#include <mbedtls/sha256.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "../agent_internal.h"
#include "device.h"

namespace velvo {
namespace {

bool s_open = false;  // between begin and end
FILE *s_image = nullptr;
bool s_write_failed = false;
mbedtls_sha256_context s_sha;
std::string s_expected;  // lowercase hex, "" when none was announced
long s_bytes = 0;

void wait_ms(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

void ota_area_begin(const char *sha256_hex) {
  if (s_image != nullptr) fclose(s_image);
  if (s_open) mbedtls_sha256_free(&s_sha);
  s_open = true;
  s_image = fopen(data_path(kUpdateFile).c_str(), "wb");
  s_write_failed = s_image == nullptr;
  if (s_write_failed) CX_ERROR(("cannot open %s: %d", kUpdateFile, errno));
  mbedtls_sha256_init(&s_sha);
  mbedtls_sha256_starts_ret(&s_sha, 0);
  s_expected = sha256_hex != nullptr ? sha256_hex : "";
  s_bytes = 0;
}

void ota_write_chunk(const void *buf, size_t len) {
  if (!s_open) {  // no area opened (an update without a size)
    wait_ms(flash_delay_ms());
    return;
  }
  if (s_image != nullptr && fwrite(buf, 1, len, s_image) != len) s_write_failed = true;
  mbedtls_sha256_update_ret(&s_sha, static_cast<const unsigned char *>(buf), len);
  s_bytes += (long) len;
  wait_ms(flash_delay_ms());
}

bool ota_area_end(std::string *got, std::string *expected) {
  if (!s_open) return true;  // no update was open
  s_open = false;
  bool stored = s_image != nullptr && fclose(s_image) == 0 && !s_write_failed;
  s_image = nullptr;
  unsigned char h[32];
  mbedtls_sha256_finish_ret(&s_sha, h);
  mbedtls_sha256_free(&s_sha);
  char hex[65];
  for (int i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", h[i]);
  *got = hex;
  *expected = s_expected;
  CX_INFO(("OTA image: %ld bytes in %s, SHA-256 %s", s_bytes, kUpdateFile, hex));
  return stored;
}

}  // namespace velvo
