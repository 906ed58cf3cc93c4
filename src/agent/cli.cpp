// The serial console: bytes are collected into a line, and a line feed
// runs it as "reboot", "set NAME VALUE" or "ll LEVEL".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "agent_internal.h"

namespace velvo {
namespace {

constexpr const char *kMarker = "---";
constexpr size_t kLineMax = 128;
constexpr size_t kGrowth = 64;

void print_usage() {
  for (const char *text : {"Unknown command. Usage:", "set NAME VALUE", "reboot"}) {
    printf("%s %s\n", kMarker, text);
  }
}

// The logger keeps the text it is given: each level lives until the next
// one has replaced it. Loggers run under the agent lock, so none can still
// be reading the old text when it goes.
void set_level(const char *level) {
  char *copy = strdup(level);
  if (copy == nullptr) return;
  AgentLock lock;
  VelvoSetLogLevel(copy);
  free(s_agent.console.level);
  s_agent.console.level = copy;
}

void run_line() {
  char cmd[10] = "", name[50] = "", value[250] = "";
  sscanf(reinterpret_cast<const char *>(s_agent.console.line.buf), "%9s %49s %249[^\r\n]", cmd,
         name, value);
  printf("%s CLI command: '%s'\n", kMarker, cmd);
  if (strcmp(cmd, "reboot") == 0) {
    velvo_port_restart();
  } else if (strcmp(cmd, "set") == 0) {
    VelvoConfigSet(name, strcmp(value, "-") == 0 ? nullptr : value);
  } else if (strcmp(cmd, "ll") == 0) {
    set_level(name);
  } else {
    print_usage();
  }
  printf("%s %s\n", kMarker, "CLI output end");
  fflush(stdout);
}

}  // namespace
}  // namespace velvo

extern "C" void VelvoCLI(unsigned char input_byte) {
  using namespace velvo;
  if (input_byte == 0 || input_byte == 255) return;
  if (input_byte == '\n') {
    bool run = !s_agent.console.dropping && s_agent.console.line.len > 0;
    s_agent.console.dropping = false;
    if (run) {
      unsigned char nul = 0;
      if (cx_iobuf_add(&s_agent.console.line, s_agent.console.line.len, &nul, 1, kGrowth) == 1) {
        run_line();
      }
    }
    s_agent.console.line.len = 0;
    return;
  }
  if (s_agent.console.dropping) return;
  if (s_agent.console.line.len >= kLineMax) {
    s_agent.console.line.len = 0;
    s_agent.console.dropping = true;
    return;
  }
  cx_iobuf_add(&s_agent.console.line, s_agent.console.line.len, &input_byte, 1, kGrowth);
}
