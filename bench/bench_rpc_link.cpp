// 5. JSON-RPC over the agent's link: calls per second of "RPC.List" made
// through the development cloud's operator API to one linked device, over
// TLS. Our device is the simulator (velvo-sim); the peer is the same link
// scripted with python3-websockets (py_device.py). Both are linked to the
// same cloud at once, under their own names, and measured in turn.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "bench_cloud.h"
#include "bench_paths.h"
#include "bench_proc.h"
#include "bench_rows.h"

using namespace bench;

namespace {

// Whether a call of RPC.List to dev answers with the method list.
bool answers(const Cloud &cloud, const std::string &dev) {
  int status = 0;
  std::string out = run({BENCH_CLOUD, "call", "--data-dir", cloud.dir, dev, "RPC.List"}, "", 30000,
                        &status);
  return status == 0 && out.find("\"RPC.List\"") != std::string::npos;
}

bool wait_answers(const Cloud &cloud, const std::string &dev) {
  for (int i = 0; i < 100; i++) {
    if (answers(cloud, dev)) return true;
    sleep_ms(100);
  }
  return false;
}

}  // namespace

void bench_rpc(const std::string &cpus, const std::string &load_cpus, int runs, int seconds,
               Rows *rows) {
  const std::string group = "JSON-RPC over the agent link";
  if (std::string(BENCH_CLOUD).empty() || std::string(BENCH_SIM).empty()) {
    rows->fail(group, "velvo-cloud or velvo-sim is not built");
    return;
  }
  char tmpl[] = "/tmp/velvo-bench-rpc-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return;
  std::string base = tmpl;
  Cloud cloud;
  cloud.dir = base + "/cloud";
  Proc sim, py;
  std::string problem;
  if (!start_cloud(cpus, {"sim", "py"}, &cloud)) {
    problem = "the development cloud did not start";
  } else {
    sim = spawn({BENCH_SIM, "--data-dir", base + "/device", "--password", "bench-sim-password",
                 "--url", cloud.device_url, "--ca-file", cloud.ca, "--sntp", cloud.sntp,
                 "--provision-url", "http://127.0.0.1:0", "--log-level", "0"},
                cpus, false, false, base + "/sim.log");
    py = spawn({"/usr/bin/python3", BENCH_PY_DEVICE, cloud.device_url, cloud.ca, "bench-py-password"},
               cpus, false, false, base + "/py.log");
    if (!wait_answers(cloud, "sim")) problem += "velvo-sim did not answer; ";
    if (!wait_answers(cloud, "py")) problem += "py_device.py did not answer; ";
  }
  std::string lua = base + "/call.lua";
  write_file(lua, "wrk.method = \"POST\"\n"
                  "wrk.body = '{\"method\":\"RPC.List\"}'\n"
                  "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                  "wrk.headers[\"Authorization\"] = \"Bearer " + cloud.token + "\"\n");
  for (int callers : {1, 8}) {
    std::vector<double> rate[2];
    std::string notes = problem;
    for (int r = 0; r < runs && problem.empty(); r++) {
      for (int k = 0; k < 2; k++) {
        const char *dev = k == 0 ? "sim" : "py";
        int status = 0;
        std::string out = run({"wrk", "-t1", "-c" + std::to_string(callers),
                               "-d" + std::to_string(seconds) + "s", "-s", lua,
                               cloud.api + "/api/devices/" + dev + "/call"},
                              load_cpus, (seconds + 30) * 1000, &status);
        size_t p = out.find("Requests/sec:");
        // Every call must have been answered by the device: no error status.
        if (status != 0 || p == std::string::npos || out.find("Non-2xx") != std::string::npos ||
            out.find("Socket errors") != std::string::npos) {
          notes += std::string(dev) + ": " + out.substr(0, 300) + "; ";
          continue;
        }
        rate[k].push_back(strtod(out.c_str() + p + 13, nullptr));
      }
    }
    Row row;
    row.group = group;
    row.figure = std::string("RPC.List over TLS, ") + std::to_string(callers) +
                 (callers == 1 ? " caller" : " concurrent callers");
    row.unit = "calls/s";
    row.peer = "python3-websockets device";
    row.ours = rate[0];
    row.theirs = rate[1];
    row.note = notes;
    rows->add(row);
  }
  stop(sim);
  stop(py);
  stop(cloud.proc);
  std::string rm = "rm -rf '" + base + "'";
  if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", base.c_str());
}
