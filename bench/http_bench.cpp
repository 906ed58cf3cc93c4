// HTTP server benchmark: serves one small file with cx_http_serve_dir on
// loopback and lets wrk hammer it over keep-alive connections; prints
// wrk's report and the requests per second.
//
//   http_bench [--connections N] [--threads T] [--seconds S] [--size BYTES]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cx.h"

// Runs server and load generator from one program: main writes the file into a fresh temporary
// directory, listens on loopback and spawns wrk as a child process. The same thread then
// alternates a non-blocking waitpid with short polls of the manager, since requests are answered
// only while it polls. Each request reaches on_http, which receives the serve options through
// fn_data, so opts and dir must outlive the manager.
extern char **environ;

namespace {

struct Options {
  int connections = 8, threads = 1, seconds = 5;
  long size = 1024;
};

// Takes the arguments as name and value pairs. A value that is not a number becomes 0 in strtol
// and is refused along with negatives.
bool parse(int argc, char **argv, Options *o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    long v = strtol(argv[i + 1], nullptr, 10);
    if (v <= 0) return false;
    if (strcmp(argv[i], "--connections") == 0) {
      o->connections = (int) v;
    } else if (strcmp(argv[i], "--threads") == 0) {
      o->threads = (int) v;
    } else if (strcmp(argv[i], "--seconds") == 0) {
      o->seconds = (int) v;
    } else if (strcmp(argv[i], "--size") == 0) {
      o->size = v;
    } else {
      return false;
    }
  }
  // The loop leaves a trailing name without a value unread; the parity catches it. With argc 4 the
  // pair at 1 and 2 is read, the word at 3 is not, and 4 % 2 is 0, so parsing fails.
  return argc % 2 == 1;
}

void on_http(cx_connection *c, int ev, void *ev_data, void *fn_data) {
  if (ev == CX_EV_HTTP_MSG) {
    cx_http_serve_dir(c, static_cast<cx_http_message *>(ev_data),
                      static_cast<const cx_http_serve_opts *>(fn_data));
  }
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    fprintf(stderr, "usage: %s [--connections N] [--threads T] [--seconds S] [--size BYTES]\n",
            argv[0]);
    return 2;
  }
  char dir[] = "/tmp/http-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  std::string file = std::string(dir) + "/small.txt";
  FILE *fp = fopen(file.c_str(), "wb");
  for (long i = 0; fp != nullptr && i < o.size; i++) fputc('a' + (int) (i % 26), fp);
  if (fp != nullptr) fclose(fp);

  cx_http_serve_opts opts;
  memset(&opts, 0, sizeof(opts));
  opts.root_dir = dir;
  // Resets of connections wrk drops at its end are no news here.
  cx_log_set("0");
  cx_mgr mgr;
  cx_mgr_init(&mgr);
  cx_connection *lsn = cx_http_listen(&mgr, "http://127.0.0.1:0", on_http, &opts);
  if (lsn == nullptr) {
    fprintf(stderr, "cannot listen\n");
    return 1;
  }
  // The listener asked for port 0, so the port really bound is read back from it, in network byte
  // order.
  std::string url = "http://127.0.0.1:" + std::to_string(cx_ntohs(lsn->loc.port)) + "/small.txt";

  // wrk writes its report into a file that is read once it has finished.
  std::string report = std::string(dir) + "/wrk.txt";
  std::vector<std::string> args = {"wrk",
                                   "-t" + std::to_string(o.threads),
                                   "-c" + std::to_string(o.connections),
                                   "-d" + std::to_string(o.seconds) + "s",
                                   "--latency",
                                   url};
  // These pointers refer into the strings of args, which must stay unchanged until the spawn; the
  // null ends the list.
  std::vector<char *> av;
  for (std::string &a : args) av.push_back(a.data());
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open above: descriptor 2 copies 1, so wrk's error messages land in the report
  // too.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  // The error comes back as the return value, not in errno.
  int rc = posix_spawnp(&pid, "wrk", &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = -1;
  if (rc != 0) {
    fprintf(stderr, "cannot run wrk (%s); install it: apt-get install wrk\n", strerror(rc));
  } else {
    printf("http_bench: %s, %ld-byte file, %d connection(s), %d thread(s), %d s\n", url.c_str(),
           o.size, o.connections, o.threads, o.seconds);
    fflush(stdout);
    while (waitpid(pid, &status, WNOHANG) == 0) cx_mgr_poll(&mgr, 1);
  }
  cx_mgr_free(&mgr);

  std::string text;
  if (FILE *rf = fopen(report.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), rf)) > 0) text.append(buf, n);
    fclose(rf);
  }
  // Runs before the spawn result is checked, so a missing wrk leaves no files behind; rmdir needs
  // the directory emptied first.
  unlink(report.c_str());
  unlink(file.c_str());
  rmdir(dir);
  if (rc != 0) return 1;
  fputs(text.c_str(), stdout);
  size_t p = text.find("Requests/sec:");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || p == std::string::npos) {
    fprintf(stderr, "wrk failed\n");
    return 1;
  }
  // 13 is the length of "Requests/sec:", and strtod skips the blanks after it.
  printf("requests_per_sec %.0f\n", strtod(text.c_str() + p + 13, nullptr));
  return 0;
}
