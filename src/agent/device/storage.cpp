// The simulated flash file system is a host directory; mounting makes sure
// it exists.
#include <errno.h>
#include <sys/stat.h>

#include "device.h"
#include "velvo.h"

namespace velvo {

bool mount_fs(const char *path) {
  struct stat st;
  if (stat(path, &st) == 0) return S_ISDIR(st.st_mode);
  if (mkdir(path, 0700) == 0) return true;
  CX_ERROR(("cannot create %s: %d", path, errno));
  return false;
}

}  // namespace velvo
