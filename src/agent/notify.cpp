// Messages of the device's own: notifications to the cloud, and data
// records appended to "velvo.unsent" and announced with "DB.NewData".
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "agent_internal.h"

namespace {

constexpr const char *kUnsentFile = "velvo.unsent";
constexpr const char *kUnsentOld = "velvo.unsent.old";
constexpr long kUnsentLimit = 32768;

int print_string(const char *ptr, int len, void *userdata) {
  static_cast<std::string *>(userdata)->append(ptr, (size_t) len);
  return len;
}

bool write_all(int fd, const std::string &data) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += (size_t) n;
  }
  return true;
}

}  // namespace

extern "C" int tarn_print_file(const char *ptr, int len, void *userdata) {
  if (len <= 0) return 0;
  return (int) fwrite(ptr, 1, (size_t) len, static_cast<FILE *>(userdata));
}

extern "C" int print_as_is(tarn_print_fn_t fn, void *fndata, va_list *ap) {
  const char *fmt = va_arg(*ap, const char *);
  va_list *args = va_arg(*ap, va_list *);
  return tarn_vprintf(fn, fndata, fmt, args);
}

extern "C" int VelvoNotify(const char *name, const char *fmt, ...) {
  velvo::AgentLock lock;
  if (velvo::s_conn == nullptr) return 0;
  va_list ap;
  va_start(ap, fmt);
  char *frame = nullptr;
  tarn_printf(tarn_print_dynamic_buf, &frame, "{%Q:%Q,%Q:%M}", "method", name, "params",
              print_as_is, fmt, &ap);
  va_end(ap);
  if (frame != nullptr) {
    net_conn_writer(frame, (int) strlen(frame), nullptr);
    free(frame);
  }
  return 1;
}

extern "C" int VelvoStore(const char *topic, const char *fmt, ...) {
  velvo::AgentLock lock;
  std::string path = velvo::data_path(kUnsentFile);
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return 0;
  // The whole line goes out in one write, so that a failed one can be
  // told and taken back.
  std::string record = std::string(topic != nullptr ? topic : "") + " ";
  va_list ap;
  va_start(ap, fmt);
  tarn_vprintf(print_string, &record, fmt, &ap);
  va_end(ap);
  record += '\n';
  off_t before = lseek(fd, 0, SEEK_END);
  bool ok = before >= 0 && write_all(fd, record);
  int err = ok ? 0 : errno;
  // A record that did not fit (a full disk) is cut off again: the caller
  // learns it was not kept, and the next record starts a line of its own.
  if (!ok && before >= 0 && ftruncate(fd, before) != 0) {
    CX_ERROR(("%s: cannot remove a partial record: %d", path.c_str(), errno));
  }
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    CX_ERROR(("%s: cannot store a record: %d", path.c_str(), err));
    return 0;
  }
  // rename replaces the previous ".old" file in one step.
  if (before + (off_t) record.size() > kUnsentLimit) {
    rename(path.c_str(), velvo::data_path(kUnsentOld).c_str());
  }
  VelvoNotify("DB.NewData", "true");
  return 1;
}
