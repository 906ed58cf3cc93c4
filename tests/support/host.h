// What the host offers tests and benchmarks alike: files and the programs
// on its PATH. No test framework here, so that benchmark programs link it.
#pragma once

#include <string>

namespace vt {

std::string read_file(const std::string &path);  // "" when missing
bool write_file(const std::string &path, const std::string &data);
bool file_exists(const std::string &path);
// Found on PATH, or in the sbin folders where daemons live; a name with a
// '/' is checked as it is.
bool have_program(const std::string &name);

}  // namespace vt
