// The simulated firmware update area: the image goes to "velvo.ota" in the
// data directory, where a user or a test can compare it with what was
// sent, and each chunk waits as long as a flash write would (a simulator
// setting, one second unless set). The simulator has no next start to
// boot the image in, so a bad image stays there for inspection too.
#include <errno.h>
#include <stdio.h>

#include "agent/agent_internal.h"
#include "velvo_port.h"

namespace {

constexpr const char kUpdateFile[] = "velvo.ota";
FILE *s_image = nullptr;
bool s_write_failed = false;

}  // namespace

extern "C" bool velvo_port_update_begin(size_t) {
  if (s_image != nullptr) fclose(s_image);
  s_image = fopen(velvo::data_path(kUpdateFile).c_str(), "wb");
  s_write_failed = s_image == nullptr;
  if (s_write_failed) CX_ERROR(("cannot open %s: %d", kUpdateFile, errno));
  return !s_write_failed;
}

extern "C" bool velvo_port_update_write(const void *buf, size_t len) {
  if (s_image == nullptr || fwrite(buf, 1, len, s_image) != len) s_write_failed = true;
  velvo_port_sleep_ms((uint32_t) velvo::flash_delay_ms());
  return !s_write_failed;
}

extern "C" bool velvo_port_update_end(bool) {
  bool stored = s_image != nullptr && fclose(s_image) == 0 && !s_write_failed;
  s_image = nullptr;
  CX_INFO(("OTA image kept in %s", kUpdateFile));
  return stored;
}
