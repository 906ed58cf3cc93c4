// Process, port and measurement helpers of the benchmark driver: programs
// started pinned to CPUs with taskset, their output, their memory, and
// medians. Benchmark code only; nothing here is part of the library.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "host.h"

namespace bench {

// A started program. out is the read end of its standard output when it
// was asked for, in the end of its standard input likewise (else -1).
struct Proc {
  pid_t pid = -1;
  int out = -1;
  int in = -1;
};

// Starts argv pinned to cpus ("" = not pinned) through taskset. With
// out_file, standard output and error go there; otherwise, with
// pipe_out, standard output comes back through p.out (errors stay on ours).
Proc spawn(const std::vector<std::string> &argv, const std::string &cpus, bool pipe_out,
           bool pipe_in = false, const std::string &out_file = "");

// Ends p with SIGTERM (SIGKILL after timeout_ms) and reaps it; the exit
// status as waitpid gives it, -1 if it was not running.
int stop(Proc &p, int timeout_ms = 3000);

// Sends SIGTERM to every started program not yet reaped; safe in a signal
// handler.
void kill_all();

// Waits for p to end on its own; kills it after timeout_ms.
int wait_for(Proc &p, int timeout_ms);

// One line of p's output (without the newline); "" on time-out or end.
std::string read_line(const Proc &p, int timeout_ms);

// Runs argv pinned to cpus and returns its standard output and error;
// status gets the exit status (-1 when it had to be killed).
std::string run(const std::vector<std::string> &argv, const std::string &cpus, int timeout_ms,
                int *status);

// The CPUs this process may run on, in order.
std::vector<int> allowed_cpus();

// A TCP port on 127.0.0.1 that nothing listens on right now.
int free_port();
// Whether something accepts connections on 127.0.0.1:port within timeout_ms.
bool wait_port(int port, int timeout_ms);

// Resident memory of a process in bytes (0 if unknown).
long rss_bytes(pid_t pid);
// Its proportional share of memory (shared pages divided among their
// users), in bytes (0 if unknown).
long pss_bytes(pid_t pid);
// The first child process of pid, -1 when it has none (yet).
pid_t first_child(pid_t pid);

double median(std::vector<double> v);
void sleep_ms(int ms);
// Files and programs on PATH: the helpers the tests use.
using vt::have_program;
using vt::read_file;
using vt::write_file;

}  // namespace bench
