#include "args.h"

#include <stdlib.h>

namespace cloud {
namespace {

bool listed(std::initializer_list<const char *> names, const std::string &name) {
  for (const char *n : names) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

bool is_global_option(const std::string &name) {
  for (const char *n : kGlobalOptions) {
    if (name == n) return true;
  }
  return false;
}

Args::Args(int argc, char **argv, int first, std::initializer_list<const char *> with_value,
           std::initializer_list<const char *> flags) {
  bool options_done = false;
  for (int i = first; i < argc && error_.empty(); i++) {
    std::string word = argv[i];
    if (!options_done && word == "--") {
      options_done = true;
      continue;
    }
    if (options_done || word.size() < 2 || word[0] != '-') {
      pos_.push_back(word);
      continue;
    }
    size_t eq = word.compare(0, 2, "--") == 0 ? word.find('=') : std::string::npos;
    std::string name = word.substr(0, eq);
    if (listed(with_value, name) || is_global_option(name)) {
      if (eq != std::string::npos) {
        opts_[name].push_back(word.substr(eq + 1));
      } else if (i + 1 < argc) {
        opts_[name].push_back(argv[++i]);
      } else {
        error_ = name + " needs a value";
      }
    } else if (listed(flags, name) && eq == std::string::npos) {
      opts_[name].push_back("");
    } else {
      error_ = "unknown option " + word + " (a word that starts with '-' goes after --)";
    }
  }
}

std::string Args::get(const std::string &name, const std::string &dflt) const {
  auto it = opts_.find(name);
  return it != opts_.end() ? it->second.back() : dflt;
}

std::vector<std::string> Args::all(const std::string &name) const {
  auto it = opts_.find(name);
  return it != opts_.end() ? it->second : std::vector<std::string>();
}

bool Args::number(const std::string &name, long dflt, long lo, long hi, long *out) {
  *out = dflt;
  if (!has(name)) return true;
  std::string s = get(name);
  char *end = nullptr;
  long v = strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < lo || v > hi) {
    error_ =
        name + " takes a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
    return false;
  }
  *out = v;
  return true;
}

bool asks_help(int argc, char **argv, int first) {
  for (int i = first; i < argc; i++) {
    std::string word = argv[i];
    if (word == "--") return false;
    if (word == "--help" || word == "-h") return true;
  }
  return false;
}

}  // namespace cloud
