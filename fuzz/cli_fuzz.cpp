// The serial console over arbitrary bytes: every byte of the input is fed
// to VelvoCLI in turn. "set" lines update the configuration in a private
// data directory, "ll" lines the networking log level. A "reboot" line
// would end the process, so its command word is spoiled before feeding.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_agent.h"
#include "fuzz_input.h"
#include "velvo.h"

namespace {

// Changes the first letter of every line whose command word is "reboot",
// reading lines as the console does: bytes 0 and 255 do not count, and the
// command word is the first run of non-blank characters.
void spoil_reboots(std::vector<unsigned char> *bytes) {
  std::string word;
  size_t word_at = 0;
  bool in_word = false, word_done = false;
  for (size_t i = 0; i < bytes->size(); i++) {
    unsigned char b = (*bytes)[i];
    if (b == 0 || b == 255) continue;
    if (b == '\n') {
      if (word == "reboot") (*bytes)[word_at] = 'R';
      word.clear();
      in_word = word_done = false;
      continue;
    }
    if (word_done) continue;
    if (isspace(b)) {
      if (in_word) word_done = true;
      continue;
    }
    if (!in_word) word_at = i, in_word = true;
    word += (char) b;
  }
  if (word == "reboot") (*bytes)[word_at] = 'R';  // the line fed last
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    vf::agent_data_dir();
    cx_log_set_fn(vf::discard_log);
    VF_CHECK(freopen("/dev/null", "w", stdout) != nullptr);  // the console's output
    return true;
  }();
  (void) ready;
  std::vector<unsigned char> bytes(data, data + size);
  spoil_reboots(&bytes);
  for (unsigned char b : bytes) VelvoCLI(b);
  VelvoCLI('\n');  // ends the last line, so that no input leaks into the next
  cx_log_set("2");
  return 0;
}
