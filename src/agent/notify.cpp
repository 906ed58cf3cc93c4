// Messages of the device's own: notifications to the cloud, and data
// records appended to "velvo.unsent" and announced with "DB.NewData".
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "agent_internal.h"
#include "fs/fs_internal.h"

namespace {

constexpr const char *kUnsentFile = "velvo.unsent";
constexpr const char *kUnsentOld = "velvo.unsent.old";
constexpr long kUnsentLimit = 32768;

int print_string(const char *ptr, int len, void *userdata) {
  static_cast<std::string *>(userdata)->append(ptr, (size_t) len);
  return len;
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
  if (velvo::s_agent.conn == nullptr) return 0;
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
  const cx_fs *fs = velvo_port_fs();
  std::string path = velvo::data_path(kUnsentFile);
  void *fd = fs->op(path.c_str(), CX_FS_WRITE);  // appends, creating the file
  if (fd == nullptr) return 0;
  // The whole line goes out at once, so that a failed one can be told and
  // taken back.
  std::string record = std::string(topic != nullptr ? topic : "") + " ";
  va_list ap;
  va_start(ap, fmt);
  tarn_vprintf(print_string, &record, fmt, &ap);
  va_end(ap);
  record += '\n';
  size_t before = 0;
  bool known = fs->st(path.c_str(), &before, nullptr) != 0;
  bool ok = known && fs->wr(fd, record.data(), record.size()) == record.size() &&
            fs_flush(fs, fd);
  int err = ok ? 0 : errno;
  // A record that did not fit (a full disk) is cut off again: the caller
  // learns it was not kept, and the next record starts a line of its own.
  if (!ok && known && !fs_truncate(fs, fd, before)) {
    CX_ERROR(("%s: cannot remove a partial record: %d", path.c_str(), errno));
  }
  fs->cl(fd);
  if (!ok) {
    CX_ERROR(("%s: cannot store a record: %d", path.c_str(), err));
    return 0;
  }
  // rename replaces the previous ".old" file in one step.
  if (before + record.size() > (size_t) kUnsentLimit) {
    fs->mv(path.c_str(), velvo::data_path(kUnsentOld).c_str());
  }
  VelvoNotify("DB.NewData", "true");
  return 1;
}
