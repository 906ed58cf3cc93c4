// velvo-cloud: a development cloud for Velvo devices, and its command line.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "cx.h"

#ifndef VELVO_VERSION
// Used when the build defines no version; --version then prints "velvo-cloud ?".
#define VELVO_VERSION "?"
#endif

namespace {

// One row of the command table. The overview, the help of a single command and the dispatch in
// main all read it, so a command is described and wired up in one place.
struct Command {
  const char *name;
  const char *synopsis;  // the words after the name
  // Starts in lower case and has no full stop, because the overview prints it as it is, while
  // command_help capitalises it and adds the stop.
  const char *summary;   // one line for the overview
  // May be "", as for events, and command_help then leaves the paragraph out. Otherwise it ends
  // with a newline, since command_help adds only the blank line after it.
  const char *details;   // the rest of the command's help
  // Gets an argv of its own, with the command's name at index 0 and a null pointer after the last
  // word. What it returns becomes the exit status of the program.
  int (*run)(int argc, char **argv);
  bool server;  // listed under "Server"
};

// A macro and not a constant, because the compiler joins it with the string literals beside it;
// call, put and ota end their details with it. The default named here is only text and has to
// follow the one the commands use.
#define BULK_HELP                                                                   \
  "Many devices: a GLOB of names (quote it: 'sim*') or --all; each device's\n"      \
  "result and time in a table at the end, status 1 if any failed.\n"                \
  "  --jobs N      devices at a time (default 16)\n"                                \
  "  --online      only the devices online now\n"

// The order of the rows is the order within each group of the overview. A new command needs a row
// here and its function; main needs no change. "help" has no row, as main handles it itself.
const Command kCommands[] = {
    {"serve",
     "[--listen HOST] [--ws-port N] [--api-port N] [--sntp-port N] [--cert-name NAME]... "
     "[--log-level L] [--event-memory MIB]",
     "runs the cloud until Ctrl-C",
     "Devices connect to wss://localhost:8443/api/v2/rpc and ask the time at\n"
     "udp://127.0.0.1:1230; the operator API listens on 127.0.0.1:8480. Port 0\n"
     "lets the system choose a free port (velvo-cloud endpoints tells which);\n"
     "started again on DIR, the cloud takes the ports it chose before (DIR/ports).\n"
     "On its first start the cloud creates DIR/ca.pem (the CA devices trust), its\n"
     "server certificate and DIR/operator.token; while it runs DIR/endpoints says\n"
     "where it is. One cloud serves a data directory at a time. The latest 10,000\n"
     "events are kept, in at most MIB MiB (32); of a notification's params at most\n"
     "64 KiB, longer ones are kept cut.\n"
     "\n"
     "  --listen HOST     address of the device endpoint and SNTP (0.0.0.0: all);\n"
     "                    the operator API stays on 127.0.0.1\n"
     "  --ws-port N, --api-port N, --sntp-port N   the ports (0: any free one)\n"
     "  --cert-name NAME  a further name devices use for this host (repeatable)\n"
     "  --log-level L     networking library log level, e.g. 3\n"
     "  --event-memory MIB  memory for the events kept (default 32)\n",
     cloud::cmd_serve, true},
    {"add-device", "NAME [PASSWORD] [--password-file FILE]", "lists a device",
     "Without PASSWORD a random one is made and printed on standard output (and\n"
     "only there), or written to FILE (mode 0600) with --password-file.\n"
     "NAME: letters, digits, '.', '_' and '-', 1 to 40, not starting with '-' or\n"
     "'.'.\n",
     cloud::cmd_add_device, true},
    {"remove-device", "NAME|GLOB", "removes a device; its open link closes",
     "A GLOB (quoted: 'sim*') removes every listed device it matches.\n",
     cloud::cmd_remove_device, true},
    {"endpoints", "[api|device|sntp|ca] [--wait SECONDS]", "prints where the running cloud is",
     "Without a KEY all four lines. --wait waits up to SECONDS for a cloud that\n"
     "is starting.\n",
     cloud::cmd_endpoints, true},
    {"devices", "[GLOB] [--state online|offline] [--sort FIELD] [--json]",
     "lists the devices, online or not",
     "One line per device: name, state, firmware version, uptime, when it was\n"
     "last seen and its address. GLOB picks names (quote it: 'sim*'); --sort\n"
     "by name (default), state, seen, uptime or version; --json prints the\n"
     "API's answer.\n",
     cloud::cmd_devices, false},
    {"wait", "DEVICE|GLOB|--all [--timeout S]", "waits until devices are online",
     "Exits 0 once every device named is online, 1 after S seconds (default\n"
     "60). Devices listed meanwhile count too: a GLOB that matches none yet is\n"
     "looked up again until one is listed. --seconds is the older name of\n"
     "--timeout.\n",
     cloud::cmd_wait, false},
    {"call", "DEVICE|GLOB|--all METHOD [PARAMS] [--timeout S] [--path JSONPATH] [--jobs N]",
     "a JSON-RPC call to one device or many",
     "Prints the result, or with --path only the value there (e.g. $.app).\n"
     "PARAMS is JSON: call dev1 Sys.Set '{\"name\":\"a.b\",\"value\":\"1\"}'.\n"
     "A METHOD or PARAMS that starts with '-' goes after --.\n"
     "  --timeout S   seconds to wait for each answer (default 15)\n"
     BULK_HELP,
     cloud::cmd_call, false},
    {"watch", "[DEVICE] [--method GLOB] [--count N] [--seconds S] [--json]",
     "prints new events as they come",
     "Notifications and links going up and down. With --count it exits 0 after\n"
     "N events and 1 if S seconds pass first.\n",
     cloud::cmd_watch, false},
    {"events", "[DEVICE] [--method GLOB] [--since SEQ] [--json]", "prints the events kept", "",
     cloud::cmd_events, false},
    {"get", "DEVICE REMOTE [LOCAL] [--chunk N]", "reads a device file (FS.Get)",
     "LOCAL - writes to standard output; without LOCAL the file keeps its name.\n"
     "  --chunk N   bytes per call (default 4096, at most 65536)\n",
     cloud::cmd_get, false},
    {"put", "DEVICE|GLOB|--all LOCAL [REMOTE] [--chunk N] [--jobs N]",
     "writes a device file (FS.Put)",
     "  --chunk N   bytes per call (default 4096, at most 65536)\n"
     "Ctrl-C stops after the chunk on its way and says how much was written.\n"
     BULK_HELP,
     cloud::cmd_put, false},
    {"ota", "DEVICE|GLOB|--all FILE [--chunk N] [--force] [--jobs N]",
     "updates the firmware (OTA.Begin/Write/End)",
     "The bar follows the device's own State.Set percent. The image's SHA-256\n"
     "goes along in OTA.Begin, and the device checks it at the end.\n"
     "  --chunk N   bytes per call (default 65536): each chunk costs the device\n"
     "              one flash write\n"
     "  --force     first ends an update left open on the device\n"
     "Ctrl-C ends the update on the device before it exits (status 130).\n"
     BULK_HELP,
     cloud::cmd_ota, false},
    {"fleet", "N [--prefix P] [--sensor S] [--flash-delay MS] [--sim PATH] | fleet stop",
     "runs N simulated devices against the cloud",
     "Lists the devices P0001 to PN (prefix \"sim\" unless given) unless listed\n"
     "already, starts a simulator for each in DIR/fleet/NAME (its password in\n"
     "the file password there, its log in log, its files in data, the only\n"
     "place its file methods reach; its own chip identifier, the cloud's CA\n"
     "and SNTP), shows them coming online and runs them until Ctrl-C or\n"
     "\"velvo-cloud fleet stop\". A simulator that reboots is started again.\n"
     "It says when the cloud stops and comes back, and starts the simulators\n"
     "again when the cloud's endpoints changed. --sensor and --flash-delay\n"
     "are passed to each simulator; --sim names the simulator program\n"
     "(default: the one beside velvo-cloud).\n",
     cloud::cmd_fleet, false},
    {"console", "[--open]", "prints the web console's URL",
     "The URL logs in with the operator token, which stands in its fragment (a\n"
     "browser never sends that part). --open opens it in $BROWSER (a command\n"
     "line, e.g. \"firefox --new-window\"), else with xdg-open, through a private\n"
     "file (DIR/console.html), so the token never shows in a command line.\n",
     cloud::cmd_console, false},
};

// Ends both the overview and the help of each command. An option listed here must also be known to
// cloud::is_global_option, or main refuses it in front of the command.
const char kGlobalHelp[] =
    "Global options (before or after the command):\n"
    "  --data-dir DIR     the cloud's data directory (default: $VELVO_CLOUD_DIR)\n"
    "  --api URL          the operator API (default: from DIR/endpoints)\n"
    "  --token-file FILE  the operator token (default: $VELVO_CLOUD_TOKEN, else\n"
    "                     DIR/operator.token)\n";

// The stream is the caller's choice: help that was asked for goes to standard output with status
// 0, while a call without a command gets the same text on standard error with status 2.
void overview(FILE *out) {
  fputs("Usage: velvo-cloud [OPTIONS] COMMAND [ARGS]\n"
        "A development cloud for Velvo devices on this machine: devices link to it over a\n"
        "WebSocket with TLS and set their clocks by its SNTP server; the operator\n"
        "commands drive them through its API.\n\n",
        out);
  // Two passes over the table, one for each group, so a row lands under the right heading wherever
  // it stands among the others.
  for (bool server : {true, false}) {
    fputs(server ? "Server:\n" : "\nOperator commands (against a running cloud):\n", out);
    for (const Command &c : kCommands) {
      // The names are padded to 14 columns to line up the summaries; the longest, remove-device,
      // has 13 letters. A longer name than 14 would push its summary to the right.
      if (c.server == server) fprintf(out, "  %-14s %s\n", c.name, c.summary);
    }
  }
  fprintf(out,
          "\n%s"
          "  --help, --version\n"
          "\nvelvo-cloud help COMMAND (or COMMAND --help) tells more of one command.\n",
          kGlobalHelp);
}

void command_help(const Command &c) {
  std::string summary = c.summary;
  // Turns "lists a device" into "Lists a device". The cast is needed because toupper is undefined
  // for negative values other than EOF, which a signed char can hold.
  summary[0] = (char) toupper((unsigned char) summary[0]);
  printf("Usage: velvo-cloud %s %s\n%s.\n", c.name, c.synopsis, summary.c_str());
  if (c.details[0] != '\0') printf("\n%s", c.details);
  printf("\n%s", kGlobalHelp);
}

// Names must match in full: "device" finds nothing, although "devices" is in the table. The
// pointer leads into the static table, so it stays valid until the program ends; null means no
// such command.
const Command *find_command(const char *name) {
  for (const Command &c : kCommands) {
    if (strcmp(name, c.name) == 0) return &c;
  }
  return nullptr;
}

// Returns the status for wrong usage, so that main can report and leave in one statement, both for
// a command to run and for one named after "help".
int unknown_command(const char *name) {
  fprintf(stderr, "velvo-cloud: unknown command %s (velvo-cloud --help lists them)\n", name);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  // The networking library's own log lines are not for the operator; the
  // commands say what went wrong ("serve" sets its own level).
  cx_log_set("0");
  // Holds copies of the options before the command. The words built below point into these
  // strings, so the vector must neither grow nor go away once those pointers are taken; it lives
  // until run returns.
  std::vector<std::string> globals;
  int i = 1;
  // Stops at the first word that does not begin with '-', which is the command. Options after it
  // are not looked at here but go to the command. An empty argument ends the loop too and is then
  // reported as an unknown command.
  for (; i < argc && argv[i][0] == '-'; i++) {
    std::string word = argv[i];
    if (word == "--help" || word == "-h") {
      overview(stdout);
      return 0;
    }
    if (word == "--version") {
      printf("velvo-cloud %s\n", VELVO_VERSION);
      return 0;
    }
    size_t eq = word.find('=');
    // Only the part before '=' is looked up: "--api=URL" is checked as "--api". Without a '=' eq
    // is npos, and substr then gives the whole word.
    if (!cloud::is_global_option(word.substr(0, eq))) {
      fprintf(stderr, "velvo-cloud: unknown option %s (velvo-cloud --help lists them)\n",
              word.c_str());
      return 2;
    }
    globals.push_back(word);
    // Without a '=' the value is the next word, whatever it looks like, even one that begins with
    // '-'. With one, the value is already part of the word just stored.
    if (eq == std::string::npos) {
      if (i + 1 >= argc) {
        fprintf(stderr, "velvo-cloud: %s needs a value\n", word.c_str());
        return 2;
      }
      // Steps over the value, so the loop does not take it for the command: in "--data-dir d
      // devices" i moves to d here, and the loop's own i++ then reaches devices.
      globals.push_back(argv[++i]);
    }
  }
  if (i >= argc) {
    overview(stderr);
    return 2;
  }
  // Has to come before the table lookup, which would call "help" unknown. Words after the
  // command's name are ignored.
  if (strcmp(argv[i], "help") == 0) {
    if (i + 1 >= argc) {
      overview(stdout);
      return 0;
    }
    const Command *c = find_command(argv[i + 1]);
    if (c == nullptr) return unknown_command(argv[i + 1]);
    command_help(*c);
    return 0;
  }
  const Command *c = find_command(argv[i]);
  if (c == nullptr) return unknown_command(argv[i]);
  // The command's words: its name, the global options given before it,
  // then its own.
  std::vector<char *> words = {argv[i]};
  // Putting them right after the name lets a command parse them as if they had been typed there,
  // and ahead of a "--" among its own words. "velvo-cloud --data-dir d call dev1 Sys.GetInfo"
  // becomes call, --data-dir, d, dev1, Sys.GetInfo.
  for (std::string &g : globals) words.push_back(g.data());
  for (int k = i + 1; k < argc; k++) words.push_back(argv[k]);
  // Asked here for all commands, before run, so a request for help starts nothing. The 1 skips the
  // command's name.
  if (cloud::asks_help((int) words.size(), words.data(), 1)) {
    command_help(*c);
    return 0;
  }
  // Ends the list as argv ends by convention. The count passed on leaves it out: five words make a
  // vector of six, and run gets 5.
  words.push_back(nullptr);
  return c->run((int) words.size() - 1, words.data());
}
