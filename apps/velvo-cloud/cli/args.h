// Command-line words of one sub-command: options ("--name VALUE",
// "--name=VALUE" or a bare "--flag") and positional words.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace cloud {

// Options every command takes, before or after the command's name.
inline constexpr const char *kGlobalOptions[] = {"--data-dir", "--api", "--token-file"};
bool is_global_option(const std::string &name);

class Args {
 public:
  // Reads argv[first..argc). with_value names the options that take a
  // value (the global options are added), flags those that take none; any
  // other word that starts with '-' (but "-" itself) is an error. "--" ends
  // the options, so that a word after it may start with '-'.
  Args(int argc, char **argv, int first, std::initializer_list<const char *> with_value,
       std::initializer_list<const char *> flags);

  const std::string &error() const { return error_; }
  bool has(const std::string &name) const { return opts_.count(name) != 0; }
  // The last value given, or dflt.
  std::string get(const std::string &name, const std::string &dflt = "") const;
  std::vector<std::string> all(const std::string &name) const;
  // A whole number in [lo, hi]; false (and error set) for anything else.
  bool number(const std::string &name, long dflt, long lo, long hi, long *out);
  const std::vector<std::string> &positional() const { return pos_; }
  std::string pos(size_t i, const std::string &dflt = "") const {
    return i < pos_.size() ? pos_[i] : dflt;
  }

 private:
  std::map<std::string, std::vector<std::string>> opts_;
  std::vector<std::string> pos_;
  std::string error_;
};

// Whether the words of a command ask for its help ("--help" or "-h"
// before any "--").
bool asks_help(int argc, char **argv, int first);

}  // namespace cloud
