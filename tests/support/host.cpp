/*
 * Reads and writes whole files through streams and asks the system about files and programs,
 * keeping no state between calls; failures come back as an empty string or false.
 */
#include "host.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vt {

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool write_file(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  return bool(out);
}

// stat follows symbolic links, so a dangling one counts as missing; a directory counts as
// existing.
bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool have_program(const std::string &name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
  const char *path = getenv("PATH");
  // An unset PATH falls back to the two usual folders.
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  // Daemons often live in sbin directories that a plain user's PATH lacks.
  for (const char *d : {"/usr/sbin", "/sbin", "/usr/local/sbin"}) {
    if (access((std::string(d) + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace vt
