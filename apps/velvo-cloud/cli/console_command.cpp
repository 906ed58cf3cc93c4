// "velvo-cloud console": the address of the running cloud's web console,
// with the operator token in the URL's fragment, which the browser keeps
// to itself (it is never sent in a request, so it reaches no log).
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include "command_util.h"
#include "commands.h"
#include "data_dir.h"

extern char **environ;

namespace cloud {
namespace {

constexpr char kOpenerFile[] = "console.html";

// A browser started with the URL itself would show the token to every
// user of the machine in its command line; it gets a private file that
// leads on to the URL instead.
int open_in_browser(const std::string &dir, const std::string &url) {
  std::string file = join(dir, kOpenerFile), err;
  std::string page = "<!DOCTYPE html><meta charset=\"utf-8\"><title>velvo-cloud console</title>"
                     "<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\">\n";
  if (!write_file(file, page, kSecretMode, &err)) {
    fprintf(stderr, "velvo-cloud console: %s\n", err.c_str());
    return 1;
  }
  const char *browser = getenv("BROWSER");
  std::string prog = browser != nullptr && *browser != '\0' ? browser : "xdg-open";
  std::string target = "file://" + file;
  // BROWSER is a command line ("firefox --new-window"): the shell splits
  // it, and the file follows as one word of its own.
  std::string script = prog + " \"$1\"";
  char sh[] = "/bin/sh", dash_c[] = "-c", name[] = "velvo-cloud";
  char *argv[] = {sh, dash_c, script.data(), name, target.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, sh, nullptr, nullptr, argv, environ) != 0) {
    fprintf(stderr, "velvo-cloud console: cannot run %s (set BROWSER); open the URL above\n",
            prog.c_str());
    return 1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "velvo-cloud console: %s failed%s; open the URL above\n", prog.c_str(),
            WIFEXITED(status) && WEXITSTATUS(status) == 127 ? " (no such program: set BROWSER)"
                                                            : "");
    return 1;
  }
  return 0;
}

}  // namespace

int cmd_console(int argc, char **argv) {
  Args a(argc, argv, 1, {}, {"--open"});
  if (!a.error().empty()) return usage_error("console", a.error());
  if (!a.positional().empty()) return usage_error("console", "unexpected " + a.pos(0));
  ApiClient api;
  if (!client_of(a, &api)) return 1;
  std::string url = api.base() + "/#token=" + api.token();
  printf("%s\n", url.c_str());
  fflush(stdout);
  return a.has("--open") ? open_in_browser(data_dir_of(a), url) : 0;
}

}  // namespace cloud
