/*
 * Runs the cloud and simulator programs as child processes for tests and hands back what they
 * print. run() executes one command to its end, and vc() uses it on the data directory that
 * start() gave to the serving process. Once the server is up, endpoint() reads its addresses from
 * the endpoints file there and start_sim() passes them on, so start() has to succeed before a
 * simulator is started.
 */
#include "cloud_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vt {

std::string cloud_program() { return VELVO_BINARY_DIR "/apps/velvo-cloud/velvo-cloud"; }
std::string sim_program() { return VELVO_BINARY_DIR "/apps/velvo-sim/velvo-sim"; }

Run run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
        int timeout_ms) {
  Run r;
  TempDir tmp;
  std::string out = tmp.file("out"), err = tmp.file("err");
  pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    // putenv keeps the pointer it is given and takes no const string, so it gets a copy that lives
    // until execv.
    for (const std::string &v : env) putenv(strdup(v.c_str()));
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached when execv fails. _exit runs no destructors, so the cleanup of tmp stays with the
    // parent, which still reads the files.
    _exit(127);
  }
  int status = 0;
  bool done = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms, 5);
  if (!done) {
    // r.status keeps its -1 here; the second waitpid reaps the killed child.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else {
    // A child ended by SIGTERM, signal 15, gives 143.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

bool CloudProcess::start(const std::vector<std::string> &extra) {
  std::vector<std::string> argv = {cloud_program(), "serve", "--data-dir", data_, "--ws-port", "0",
                                   "--api-port", "0", "--sntp-port", "0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Later words win: a start with given ports replaces the zeros.
  proc_ = std::make_unique<Process>();
  std::string log = dir_.file("cloud" + std::to_string(++serves_) + ".log");
  if (!proc_->start(argv, {}, log)) return false;
  // An early exit also ends the wait instead of using up the 15 seconds; the second running()
  // turns it into false.
  return wait_until([&] { return !endpoint("api").empty() || !proc_->running(); }, 15000) &&
         proc_->running();
}

int CloudProcess::stop() {
  if (!proc_ || !proc_->running()) return proc_ ? proc_->wait(0) : -1;
  proc_->kill(SIGTERM);
  return proc_->wait(10000);
}

std::string CloudProcess::endpoint(const std::string &key) const {
  std::string text = read_file(data_ + "/endpoints");
  size_t pos = text.find(key + " ");
  // The key has to start a line. With "api abc\n" and key "api", pos is 0 and end is 7, so the 3
  // characters from index 4 are returned.
  if (pos == std::string::npos || (pos > 0 && text[pos - 1] != '\n')) return "";
  size_t end = text.find('\n', pos);
  return text.substr(pos + key.size() + 1, end - pos - key.size() - 1);
}

Run CloudProcess::vc(const std::vector<std::string> &words, int timeout_ms,
                     const std::vector<std::string> &env) const {
  std::vector<std::string> argv = {cloud_program(), "--data-dir", data_};
  argv.insert(argv.end(), words.begin(), words.end());
  return run(argv, env, timeout_ms);
}

bool CloudProcess::add_device(const std::string &name) {
  return vc({"add-device", name, "--password-file", password_file(name)}).status == 0;
}

std::unique_ptr<Process> CloudProcess::start_sim(const std::string &name,
                                                 const std::vector<std::string> &extra) {
  std::vector<std::string> argv = {sim_program(),  "--data-dir", sim_dir(name), "--password-file",
                                   password_file(name), "--url", endpoint("device"), "--ca-file",
                                   endpoint("ca"), "--sntp",      endpoint("sntp"), "--chip-id",
                                   name, "--provision-url", "http://127.0.0.1:0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto p = std::make_unique<Process>();
  if (!p->start(argv, {"TZ=UTC"}, dir_.file(name + ".log"))) return nullptr;
  return p;
}

}  // namespace vt
