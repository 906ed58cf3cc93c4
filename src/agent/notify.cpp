// Messages of the device's own: notifications to the cloud, and data
// records appended to "velvo.unsent" and announced with "DB.NewData".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "agent_internal.h"

namespace {

constexpr const char *kUnsentFile = "velvo.unsent";
constexpr const char *kUnsentOld = "velvo.unsent.old";
constexpr long kUnsentLimit = 32768;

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
  FILE *fp = fopen(path.c_str(), "a");
  if (fp == nullptr) return 0;
  fprintf(fp, "%s ", topic != nullptr ? topic : "");
  va_list ap;
  va_start(ap, fmt);
  tarn_vprintf(tarn_print_file, fp, fmt, &ap);
  va_end(ap);
  fputc('\n', fp);
  long size = ftell(fp);
  fclose(fp);
  // rename replaces the previous ".old" file in one step.
  if (size > kUnsentLimit) rename(path.c_str(), velvo::data_path(kUnsentOld).c_str());
  VelvoNotify("DB.NewData", "true");
  return 1;
}
