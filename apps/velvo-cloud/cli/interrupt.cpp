#include "interrupt.h"

#include <signal.h>

namespace cloud {
namespace {

volatile sig_atomic_t s_interrupted = 0;

void on_signal(int sig) {
  s_interrupted = 1;
  signal(sig, SIG_DFL);
}

}  // namespace

void catch_interrupt() {
  s_interrupted = 0;
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
}

bool interrupted() { return s_interrupted != 0; }

}  // namespace cloud
