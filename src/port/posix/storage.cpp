// The simulated flash file system is a host directory; mounting makes sure
// it exists.
#include <errno.h>
#include <sys/stat.h>

#include "velvo.h"
#include "velvo_port.h"

extern "C" const cx_fs *velvo_port_fs(void) { return &cx_fs_posix; }

extern "C" bool velvo_port_fs_mount(const char *path) {
  struct stat st;
  if (stat(path, &st) == 0) return S_ISDIR(st.st_mode);
  if (mkdir(path, 0700) == 0) return true;
  CX_ERROR(("cannot create %s: %d", path, errno));
  return false;
}
