// The benchmark driver: measures each figure for our code and for a peer
// doing the same work, on this machine in one run, and writes the table
// (ours ÷ peer for every row) as Markdown and CSV plus one PNG chart.
// Servers under test share the same CPU(s); load generators run on others.
// Every figure is the median of several runs.
//
//   bench_run [--out DIR] [--runs N] [--seconds S] [--only GROUPS] [--readme FILE]
//
// GROUPS is a comma-separated subset of http,scale,json,ws,rpc,agent,fleet,
// footprint, hostile, mcu. The mcu group rewrites the README's
// microcontroller section itself, with --only too: that table is its own.
// --readme replaces the text between the benchmark markers of FILE with
// the new table.
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench_paths.h"
#include "bench_proc.h"
#include "bench_rows.h"

using namespace bench;

namespace {

// Settings of one run. Options fill the paths, counts and groups first, then choose_cpus sets the
// CPU lists and load_threads, and main sets tmp before any group runs.
struct Config {
  std::string out = BENCH_RESULTS_DIR;
  std::string bin = BENCH_BIN_DIR;
  std::string readme;
  int runs = 5;
  int seconds = 3;
  std::set<std::string> only;
  std::string server_cpus, load_cpus;
  int load_threads = 1;
  std::string tmp;
  // An empty set means that --only was not given, and then every group is wanted.
  bool wants(const char *group) const { return only.empty() || only.count(group) > 0; }
};

// Server on one CPU, load on up to four others; with two CPUs, one each.
void choose_cpus(Config *cfg) {
  std::vector<int> cpus = allowed_cpus();
  // The environment wins over the automatic choice, since the steps below fill only a list that is
  // still empty. A variable set to nothing therefore counts as unset.
  if (const char *s = getenv("BENCH_SERVER_CPUS")) cfg->server_cpus = s;
  if (const char *s = getenv("BENCH_LOAD_CPUS")) cfg->load_cpus = s;
  if (cpus.size() < 2) {
    fprintf(stderr, "warning: one CPU only; servers and load share it\n");
    // A single CPU is listed twice, so the load list below still finds an entry after the
    // server's. With CPU 3 alone, both lists become "3".
    cpus.push_back(cpus.empty() ? 0 : cpus[0]);
  }
  // With CPUs 0 to 7 the server gets 1 and the load 2,3,4,5. With only 0 and 1, the server gets 0
  // and the load 1.
  size_t first = cpus.size() >= 3 ? 1 : 0;  // keep CPU 0 for the rest of the system
  if (cfg->server_cpus.empty()) cfg->server_cpus = std::to_string(cpus[first]);
  if (cfg->load_cpus.empty()) {
    std::string list;
    int n = 0;
    for (size_t i = first + 1; i < cpus.size() && n < 4; i++, n++) {
      list += (list.empty() ? "" : ",") + std::to_string(cpus[i]);
    }
    cfg->load_cpus = list;
  }
  int n = 1;
  // One thread per listed CPU, counted as commas plus one: "2,3,4,5" gives 4. Commas cannot count
  // a range such as "2-5", so a list with a dash gets a fixed 4.
  for (char ch : cfg->load_cpus) n += ch == ',';
  if (cfg->load_cpus.find('-') != std::string::npos) n = 4;
  cfg->load_threads = n;
}

// Set before main starts, so progress lines count from the start of the program. The elapsed time
// of the report has its own, later start in main.
time_t s_t0 = time(nullptr);

// A progress line on standard error, with the seconds since the start.
void progress(const std::string &what) {
  fprintf(stderr, "[%4lds] %s\n", (long) (time(nullptr) - s_t0), what.c_str());
}

// An interrupted run leaves no server behind.
void on_signal(int sig) {
  kill_all();
  // Leaves at once, without destructors or the rest of main. The status follows the shell's
  // convention: SIGINT, signal 2, gives 130.
  _exit(128 + sig);
}

// Idle connections need descriptors; children inherit the raised limit.
void raise_fd_limit() {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rlim_t want = 65536;
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) want = rl.rlim_max;
  // A soft limit that is already high enough is left alone.
  if (rl.rlim_cur < want) {
    rl.rlim_cur = want;
    if (rl.rlim_max < want) rl.rlim_max = want;  // root may raise the hard limit too
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
      // After a failed call rl still holds the values asked for, so the real limits are read back
      // before the soft limit is set to the hard one.
      getrlimit(RLIMIT_NOFILE, &rl);
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
  }
}

// ---------------------------------------------------------------- servers

struct Server {
  explicit Server(std::string n) : name(std::move(n)) {}
  std::string name;
  Proc proc;
  int port = -1;
  pid_t measured = -1;  // the process whose memory counts (nginx: its worker)
};

// Starts our server and learns its port from its first output line, "port N". If the port then
// does not open, the process stays in s->proc, and the callers stop it together with their other
// servers.
bool start_ours(const Config &cfg, Server *s, const std::vector<std::string> &args) {
  std::vector<std::string> argv = {cfg.bin + "/cx_bench_server"};
  argv.insert(argv.end(), args.begin(), args.end());
  s->proc = spawn(argv, cfg.server_cpus, true);
  std::string line = read_line(s->proc, 5000);
  // rfind with position 0 tests only the start of the line. An empty line, or any other text,
  // counts as a failed start.
  if (line.rfind("port ", 0) != 0) {
    fprintf(stderr, "%s did not start\n", s->name.c_str());
    stop(s->proc);
    return false;
  }
  s->port = atoi(line.c_str() + 5);
  s->measured = s->proc.pid;
  return wait_port(s->port, 5000);
}

// nginx with one worker process, settings as Debian ships them (sendfile,
// tcp_nopush, mime types) and nothing logged per request, like ours. Limits
// are raised to hold the idle connections; keep-alive connections are not
// closed after 1000 requests, as ours never are.
bool start_nginx(const Config &cfg, Server *s, const std::string &root) {
  std::string prefix = cfg.tmp + "/nginx";
  mkdir(prefix.c_str(), 0755);
  mkdir((prefix + "/tmp").c_str(), 0755);
  // nginx does not report a port as our server does, so a free one is picked first and written
  // into its configuration.
  s->port = free_port();
  std::ostringstream conf;
  // "daemon off" keeps the master process in the foreground as our direct child. Both stop and the
  // search for the worker below depend on s->proc.pid being that master.
  conf << "worker_processes 1;\n"
       << "daemon off;\n"
       << "pid " << prefix << "/nginx.pid;\n"
       << "error_log " << prefix << "/error.log error;\n"
       << "worker_rlimit_nofile 65536;\n"
       << "events { worker_connections 32768; }\n"
       << "http {\n"
       << "  include /etc/nginx/mime.types;\n"
       << "  default_type application/octet-stream;\n"
       << "  access_log off;\n"
       << "  sendfile on;\n"
       << "  tcp_nopush on;\n"
       << "  keepalive_timeout 300s;\n"
       << "  keepalive_requests 1000000;\n";
  // The temporary paths are moved below the prefix, so this nginx does not depend on the system's
  // own directories or on the right to write there.
  for (const char *t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf << "  " << t << "_temp_path " << prefix << "/tmp/" << t << ";\n";
  }
  conf << "  server { listen 127.0.0.1:" << s->port << "; root " << root << "; }\n"
       << "}\n";
  write_file(prefix + "/nginx.conf", conf.str());
  // The error log is also named on the command line, so that messages from before the
  // configuration is read end up in the file printed below.
  s->proc = spawn({"nginx", "-p", prefix + "/", "-e", prefix + "/error.log", "-c",
                   prefix + "/nginx.conf"},
                  cfg.server_cpus, false);
  if (s->proc.pid <= 0 || !wait_port(s->port, 5000)) {
    fprintf(stderr, "nginx did not start:\n%s\n", read_file(prefix + "/error.log").c_str());
    stop(s->proc);
    return false;
  }
  // The master opens the port before it forks the worker, so the port can answer while there is no
  // child yet. The worker is looked for up to 100 times, 20 ms apart, about two seconds in all.
  for (int i = 0; i < 100 && (s->measured = first_child(s->proc.pid)) < 0; i++) sleep_ms(20);
  return s->measured > 0;
}

// ---------------------------------------------------------------- wrk

struct WrkResult {
  // True when a rate above zero was read. It is independent of problem: a run with some error
  // responses keeps its figures and also gets a note in the table.
  bool ok = false;
  double rps = 0, p99_ms = 0;
  std::string problem;
};

// Turns a latency as wrk prints it into milliseconds: "850.00us" gives 0.85, "2.50s" gives 2500
// and "1.20m" gives 72000. The two-letter units must be tested first, because "us" and "ms" also
// contain the letters of the shorter ones.
double to_ms(const std::string &text) {
  double v = strtod(text.c_str(), nullptr);
  if (text.find("us") != std::string::npos) return v / 1000;
  if (text.find("ms") != std::string::npos) return v;
  if (text.find('m') != std::string::npos) return v * 60000;
  if (text.find('s') != std::string::npos) return v * 1000;
  return v;
}

WrkResult wrk(const Config &cfg, const std::string &url, int conns, int seconds) {
  // wrk refuses to run with fewer connections than threads, so one connection gets one thread
  // however many load CPUs there are.
  int threads = std::min(conns, cfg.load_threads);
  int status = 0;
  // --latency makes wrk print the percentiles, among them the 99% line searched for below. The
  // time limit leaves 30 seconds beyond the measuring time before the run counts as failed.
  std::string out = run({"wrk", "-t" + std::to_string(threads), "-c" + std::to_string(conns),
                         "-d" + std::to_string(seconds) + "s", "--latency", url},
                        cfg.load_cpus, (seconds + 30) * 1000, &status);
  WrkResult r;
  size_t p = out.find("Requests/sec:");
  // The line break and the leading spaces tie the match to the percentile's own line, not to some
  // other figure in the output.
  size_t q = out.find("\n     99%");
  if (status != 0 || p == std::string::npos || q == std::string::npos) {
    r.problem = "wrk failed: " + out.substr(0, 300);
    return r;
  }
  // 13 is the length of "Requests/sec:"; strtod skips the spaces after it.
  r.rps = strtod(out.c_str() + p + 13, nullptr);
  std::istringstream ls(out.substr(q + 10, 40));
  std::string lat;
  ls >> lat;
  r.p99_ms = to_ms(lat);
  r.ok = r.rps > 0;
  if (out.find("Non-2xx") != std::string::npos) r.problem = "non-2xx responses";
  // wrk prints this line only when there were such errors. It replaces the non-2xx message if both
  // occurred.
  if (out.find("Socket errors") != std::string::npos) {
    size_t e = out.find("Socket errors");
    r.problem = out.substr(e, out.find('\n', e) - e);
  }
  return r;
}

// ---------------------------------------------------------------- files

constexpr long kSmall = 1024, kLarge = 1024 * 1024;

// Writes the two files that both our server and nginx serve: 1024 and 1048576 bytes of the
// repeated alphabet. Their names must match those requested in bench_http and bench_scale.
std::string make_www(const Config &cfg) {
  std::string www = cfg.tmp + "/www";
  mkdir(www.c_str(), 0755);
  for (long size : {kSmall, kLarge}) {
    std::string text(static_cast<size_t>(size), ' ');
    for (long i = 0; i < size; i++) text[static_cast<size_t>(i)] = static_cast<char>('a' + i % 26);
    write_file(www + (size == kSmall ? "/1k.txt" : "/1m.txt"), text);
  }
  return www;
}

// ---------------------------------------------------------------- groups

// Our server runs twice where the settings change the figures: with the
// device defaults of cx_mgr_init, and with the server settings. Rows of
// the second kind say so in their figure.
const char *const kServerSuffix = ", server settings";

// The last argument, port 0, leaves the choice of port to the server, and start_ours reads it
// back. The --server option has to come before the mode, hence the insertion at the front.
std::vector<std::string> ours_args(bool server_settings, const std::string &www) {
  std::vector<std::string> a = {"http", www, "0"};
  if (server_settings) a.insert(a.begin(), "--server");
  return a;
}

// 1. Static file with keep-alive: ours against nginx, same file, same core.
void bench_http(const Config &cfg, const std::string &www, Rows *rows) {
  Server ours("ours"), tuned("ours (server settings)"), ngx("nginx");
  if (!start_ours(cfg, &ours, ours_args(false, www)) ||
      !start_ours(cfg, &tuned, ours_args(true, www)) || !start_nginx(cfg, &ngx, www)) {
    stop(ours.proc);
    stop(tuned.proc);
    stop(ngx.proc);
    rows->fail("HTTP static file", "servers did not start");
    return;
  }
  Server *servers[3] = {&ours, &tuned, &ngx};
  for (long size : {kSmall, kLarge}) {
    const char *file = size == kSmall ? "/1k.txt" : "/1m.txt";
    const char *label = size == kSmall ? "1 KiB" : "1 MiB";
    for (int conns : {1, 64, 256}) {
      std::vector<double> rate[3], p99[3];
      std::string problems[2];
      for (int r = 0; r < cfg.runs; r++) {
        for (int k = 0; k < 3; k++) {  // each server in turn, against drift
          Server &s = *servers[k];
          WrkResult w = wrk(cfg, "http://127.0.0.1:" + std::to_string(s.port) + file, conns,
                            cfg.seconds);
          if (!w.problem.empty()) {
            for (int m = 0; m < 2; m++) {
              if (k == m || k == 2) problems[m] += s.name + ": " + w.problem + "; ";
            }
          }
          if (!w.ok) continue;
          rate[k].push_back(size == kSmall ? w.rps : w.rps * (double) size / 1e6);
          p99[k].push_back(w.p99_ms);
        }
      }
      std::string c = std::to_string(conns) + " conn";
      for (int m = 0; m < 2; m++) {
        std::string suffix = m == 0 ? "" : kServerSuffix;
        std::string aim = conns == 64 ? ">= 1.0" : "", p99_aim;
        // Under the server settings: ahead of nginx on small files, level
        // at p99, at least 0.8 of it on large files at 64 connections.
        if (m == 1 && conns > 1) {
          aim = size == kSmall ? ">= 1.0" : conns == 64 ? ">= 0.8" : "";
          if (size == kSmall) p99_aim = "<= 1.0";
        }
        rows->add({"HTTP static file", std::string(label) + ", " + c + suffix,
                   size == kSmall ? "requests/s" : "MB/s", "nginx", rate[m], rate[2], false, aim,
                   problems[m]});
        rows->add({"HTTP static file", std::string(label) + ", " + c + ", p99" + suffix, "ms",
                   "nginx", p99[m], p99[2], true, p99_aim, ""});
      }
      progress(std::string("http ") + label + ", " + c + " done");
    }
  }
  stop(ours.proc);
  stop(tuned.proc);
  stop(ngx.proc);
}

// 2. Idle keep-alive connections held while 64 others are served.
void bench_scale(const Config &cfg, const std::string &www, Rows *rows) {
  for (int idle : {1000, 10000}) {
    std::vector<double> mem[3], rate[3];
    std::string problems[2];
    for (int k = 0; k < 3; k++) {  // ours, ours with the server settings, nginx
      Server s(k == 0 ? "ours" : k == 1 ? "ours (server settings)" : "nginx");
      bool up = k < 2 ? start_ours(cfg, &s, ours_args(k == 1, www)) : start_nginx(cfg, &s, www);
      std::string trouble;
      if (!up) {
        trouble = s.name + " did not start; ";
      } else {
        std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/1k.txt";
        wrk(cfg, url, 64, 1);  // warm-up: the active connections' memory is in the baseline
        sleep_ms(300);
        long before = rss_bytes(s.measured);
        Proc hold = spawn({cfg.bin + "/conn_hold", std::to_string(s.port), std::to_string(idle),
                           "/1k.txt"},
                          cfg.load_cpus, true, true);
        std::string ready = read_line(hold, 120000);
        if (ready.rfind("ready", 0) != 0) {
          trouble = s.name + ": idle connections not established; ";
        } else {
          // Memory is read once the idle connections have settled and again
          // after each run of the 64 active ones.
          sleep_ms(1000);
          mem[k].push_back((double) (rss_bytes(s.measured) - before) / idle);
          for (int r = 0; r < cfg.runs; r++) {
            WrkResult w = wrk(cfg, url, 64, cfg.seconds);
            if (!w.problem.empty()) trouble += s.name + ": " + w.problem + "; ";
            if (w.ok) rate[k].push_back(w.rps);
            sleep_ms(300);
            mem[k].push_back((double) (rss_bytes(s.measured) - before) / idle);
          }
        }
        stop(hold);
      }
      stop(s.proc);
      for (int m = 0; m < 2; m++) {
        if (k == m || k == 2) problems[m] += trouble;
      }
    }
    std::string n = std::to_string(idle) + " idle";
    for (int m = 0; m < 2; m++) {
      std::string suffix = m == 0 ? "" : kServerSuffix;
      rows->add({"Idle connections", n + ", memory per idle connection" + suffix, "bytes",
                 "nginx", mem[m], mem[2], true, "<= 1.0", problems[m]});
      rows->add({"Idle connections", n + " + 64 active, 1 KiB" + suffix, "requests/s", "nginx",
                 rate[m], rate[2], false, m == 1 && idle == 10000 ? ">= 1.0" : "", ""});
    }
    progress("scale " + n + " done");
  }
}

// 4. WebSocket echo through one load client, our server against libwebsockets.
void bench_ws(const Config &cfg, Rows *rows) {
  Server ours("ours"), lws("libwebsockets");
  bool up = start_ours(cfg, &ours, {"ws", "0"});
  if (up) {
    // The peer follows the same protocol as our server: port 0 on the command line, then "port N"
    // as the first line of output.
    lws.proc = spawn({cfg.bin + "/lws_echo", "0"}, cfg.server_cpus, true);
    std::string line = read_line(lws.proc, 5000);
    up = line.rfind("port ", 0) == 0;
    if (up) lws.port = atoi(line.c_str() + 5);
  }
  if (!up) {
    stop(ours.proc);
    stop(lws.proc);
    rows->fail("WebSocket echo", "servers did not start");
    return;
  }
  for (long size : {64L, 65536L}) {
    for (int clients : {1, 50}) {
      std::vector<double> rt[2], mbps[2];
      std::string problems;
      for (int r = 0; r < cfg.runs; r++) {
        for (int k = 0; k < 2; k++) {
          Server &s = k == 0 ? ours : lws;
          int status = 0;
          // The last argument is the number of load threads, never more than there are clients.
          std::string out = run({cfg.bin + "/ws_load", std::to_string(s.port),
                                 std::to_string(clients), std::to_string(size),
                                 std::to_string(cfg.seconds),
                                 std::to_string(std::min(clients, cfg.load_threads))},
                                cfg.load_cpus, (cfg.seconds + 30) * 1000, &status);
          size_t p = out.find("rate ");
          size_t m = out.find("mbps ");
          if (status != 0 || p == std::string::npos || m == std::string::npos) {
            // A failed run adds neither figure, so the round trips and the MB/s of a server come
            // from the same runs.
            problems += s.name + ": " + out.substr(0, 200) + "; ";
            continue;
          }
          rt[k].push_back(strtod(out.c_str() + p + 5, nullptr));
          mbps[k].push_back(strtod(out.c_str() + m + 5, nullptr));
        }
      }
      std::string what = (size == 64 ? std::string("64 B") : std::string("64 KiB")) + ", " +
                         std::to_string(clients) + (clients == 1 ? " client" : " clients");
      rows->add({"WebSocket echo", what, "round trips/s", "libwebsockets", rt[0], rt[1], false,
                 ">= 1.0", problems});
      rows->add({"WebSocket echo", what, "MB/s", "libwebsockets", mbps[0], mbps[1], false,
                 ">= 1.0", ""});
      progress("ws " + what + " done");
    }
  }
  stop(ours.proc);
  stop(lws.proc);
}

// 3. JSON: json_bench measures every parser itself (median of its runs).
void bench_json(const Config &cfg, Rows *rows) {
  int status = 0;
  std::string out = run({cfg.bin + "/json_bench", BENCH_DATA_DIR, std::to_string(std::max(cfg.runs, 21))},
                        cfg.server_cpus, 600000, &status);
  std::map<std::string, double> rate;  // "file op parser" -> MB/s
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string file, mb, parser, op, value;
    if (!(ls >> file >> mb >> parser >> op >> value)) continue;
    char *end = nullptr;
    double v = strtod(value.c_str(), &end);
    if (end != value.c_str()) rate[file + " " + op + " " + parser] = v;
  }
  if (status != 0) fprintf(stderr, "json_bench reported failures:\n%s\n", out.c_str());
  progress("json done");
  for (const char *file : {"canada.json", "citm_catalog.json", "twitter.json"}) {
    for (const char *op : {"tokenize", "lookup"}) {
      for (const char *peer : {"cJSON", "jsmn", "RapidJSON", "simdjson"}) {
        std::string key = std::string(file) + " " + op + " ";
        std::vector<double> ours, theirs;
        if (rate.count(key + "tarn")) ours.push_back(rate[key + "tarn"]);
        if (rate.count(key + peer)) theirs.push_back(rate[key + peer]);
        const bool validate = std::string(op) == "tokenize";
        std::string aim, note;
        if (validate && std::string(peer) == "cJSON") aim = ">= 1.5";
        if (validate && std::string(peer) == "jsmn") aim = ">= 1.0";
        if (std::string(peer) == "simdjson") {
          double want = !validate ? 0.5 : std::string(file) == "canada.json" ? 1.2 : 1.0;
          aim = !validate ? ">= 0.5" : want == 1.2 ? ">= 1.2" : ">= 1.0";
          // Why an aim against simdjson was missed, when it was.
          if (!ours.empty() && !theirs.empty() && ours[0] < want * theirs[0]) {
            note = validate ? "missed: every token still goes through the byte-wise reader's state machine so "
                              "that results and error positions stay the same (the scanner that ran is named "
                              "in json_bench's last line)"
                            : "missed: simdjson's lookup skips values by counting brackets in its index without "
                              "checking them, while tarn_find must check every skipped value (a fault before the "
                              "value fails the lookup, as with the byte-wise reader), so a lookup costs about "
                              "as much as a validation up to the value";
          }
        }
        std::string what = std::string(file) + ", " + (validate ? "validate" : "find deep path");
        rows->add({"JSON", what, "MB/s", peer, ours, theirs, false, aim, note});
      }
    }
  }
  std::vector<double> ours, theirs;
  if (rate.count("object-1000 print tarn")) ours.push_back(rate["object-1000 print tarn"]);
  if (rate.count("object-1000 print cJSON")) theirs.push_back(rate["object-1000 print cJSON"]);
  rows->add({"JSON", "print 1,000-member object", "MB/s", "cJSON", ours, theirs, false, "", ""});
}

// 6. The agent lock: waits of public calls made on another CPU than the
// agent loop's, and VelvoNotify to its frame at a loopback cloud. No peer:
// the bound is the loop's poll wait (50 ms) plus one loop pass.
void bench_agent(const Config &cfg, Rows *rows) {
  std::vector<double> p99[2], worst[2];
  std::string notes;
  for (int r = 0; r < cfg.runs; r++) {
    int status = 0;
    std::string out = run({cfg.bin + "/agent_lock_bench", "10000", "300"}, "", 120000, &status);
    std::istringstream in(out);
    std::string name;
    double p50, p, w;
    int seen = 0;
    // Takes four fields at a time: a name, the median, the p99 and the worst wait. Reading ends at
    // the first group that does not fit, and unknown names are skipped.
    while (in >> name >> p50 >> p >> w) {
      int k = name == "call_wait" ? 0 : name == "notify_to_cloud" ? 1 : -1;
      if (k < 0) continue;
      p99[k].push_back(p), worst[k].push_back(w), seen++;
    }
    // A run must deliver both figures. If it does not, it is noted, but a figure it did deliver is
    // kept.
    if (status != 0 || seen != 2) notes += "run " + std::to_string(r) + ": " + out.substr(0, 200) + "; ";
  }
  const char *what[2] = {"public call from another CPU", "VelvoNotify to its frame at the cloud"};
  for (int k = 0; k < 2; k++) {
    // The empty peer and the empty list mark a row with nothing to compare against, so the report
    // does not count the peer's figures as lacking.
    rows->add({"Agent lock", std::string(what[k]) + ", p99", "ms", "", p99[k], {}, true, "",
               k == 0 ? notes : ""});
    rows->add({"Agent lock", std::string(what[k]) + ", worst", "ms", "", worst[k], {}, true, "", ""});
  }
  progress("agent done");
}

}  // namespace

// Defined in bench_rpc_link.cpp, bench_fleet.cpp, bench_footprint.cpp, bench_hostile.cpp
// and bench_mcu.cpp.
void bench_rpc(const std::string &cpus, const std::string &load_cpus, int runs, int seconds,
               Rows *rows);
void bench_footprint(const std::string &tmp, Rows *rows);
void bench_hostile(const std::string &cpus, int runs, Rows *rows);
void bench_fleet(const std::string &cpus, int runs, Rows *rows);
void bench_mcu(Rows *rows);

int main(int argc, char **argv) {
  Config cfg;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--out" && v) {
      cfg.out = v, i++;
    } else if (a == "--runs" && v) {
      cfg.runs = std::max(1, atoi(v)), i++;
    } else if (a == "--seconds" && v) {
      cfg.seconds = std::max(1, atoi(v)), i++;
    } else if (a == "--readme" && v) {
      cfg.readme = v, i++;
    } else if (a == "--only" && v) {
      std::stringstream ss(v);
      std::string g;
      while (std::getline(ss, g, ',')) cfg.only.insert(g);
      i++;
    } else {
      fprintf(stderr,
              "usage: %s [--out DIR] [--runs N] [--seconds S] [--only GROUPS] [--readme FILE]\n",
              argv[0]);
      return 2;
    }
  }
  for (const char *prog : {"taskset", "wrk", "nginx", "gnuplot", "size"}) {
    if (!have_program(prog)) {
      fprintf(stderr, "%s not found; scripts/bench.sh installs what is needed\n", prog);
      return 2;
    }
  }
  choose_cpus(&cfg);
  raise_fd_limit();
  signal(SIGPIPE, SIG_IGN);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, on_signal);
  char tmpl[] = "/tmp/velvo-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  cfg.tmp = tmpl;
  chmod(cfg.tmp.c_str(), 0755);  // nginx's worker reads the files as another user
  fprintf(stderr, "servers on CPU %s, load on CPU %s; %d runs of %d s per figure\n",
          cfg.server_cpus.c_str(), cfg.load_cpus.c_str(), cfg.runs, cfg.seconds);

  Rows rows;
  time_t t0 = time(nullptr);
  std::string www = make_www(cfg);
  if (cfg.wants("http")) bench_http(cfg, www, &rows);
  if (cfg.wants("scale")) bench_scale(cfg, www, &rows);
  if (cfg.wants("json")) bench_json(cfg, &rows);
  if (cfg.wants("ws")) bench_ws(cfg, &rows);
  if (cfg.wants("rpc")) {
    bench_rpc(cfg.server_cpus, cfg.load_cpus, cfg.runs, cfg.seconds, &rows);
    progress("rpc done");
  }
  if (cfg.wants("agent")) bench_agent(cfg, &rows);
  if (cfg.wants("fleet")) {
    bench_fleet(cfg.server_cpus, cfg.runs, &rows);
    progress("fleet done");
  }
  if (cfg.wants("footprint")) bench_footprint(cfg.tmp, &rows);
  if (cfg.wants("hostile")) {
    bench_hostile(cfg.server_cpus, cfg.runs, &rows);
    progress("hostile done");
  }
  if (cfg.wants("mcu")) {
    bench_mcu(&rows);
    progress("mcu done");
  }

  Report rep;
  rep.runs = cfg.runs;
  rep.seconds = cfg.seconds;
  rep.server_cpus = cfg.server_cpus;
  rep.load_cpus = cfg.load_cpus;
  rep.elapsed = (long) (time(nullptr) - t0);
  bool complete = write_report(rows, rep, cfg.out, cfg.tmp, cfg.readme);
  std::string rm = "rm -rf '" + cfg.tmp + "'";
  if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", cfg.tmp.c_str());
  return complete ? 0 : 1;
}
