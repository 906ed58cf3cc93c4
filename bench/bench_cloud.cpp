/*
 * Registers each device by running the cloud program once per name, then launches the server and
 * polls its endpoints file until the addresses and operator token can be copied into the caller's
 * Cloud.
 */
#include "bench_cloud.h"

#include <stdio.h>

#include <map>
#include <sstream>

#include "bench_paths.h"

namespace bench {
namespace {

// Splits on any whitespace, so line breaks carry no meaning; a repeated key keeps its last value,
// and a final key without a value is dropped.
std::map<std::string, std::string> parse_endpoints(const std::string &text) {
  std::map<std::string, std::string> m;
  std::istringstream in(text);
  std::string k, v;
  while (in >> k >> v) m[k] = v;
  return m;
}

}  // namespace

bool start_cloud(const std::string &cpus, const std::vector<std::string> &devices, Cloud *cloud) {
  const std::string exe = BENCH_CLOUD;
  int status = 0;
  for (const std::string &dev : devices) {
    std::string pass = "bench-" + dev + "-password";
    std::string out = run({exe, "add-device", "--data-dir", cloud->dir, dev, pass}, "", 30000, &status);
    if (status != 0) {
      fprintf(stderr, "velvo-cloud add-device failed: %s\n", out.c_str());
      return false;
    }
  }
  cloud->proc = spawn({exe, "serve", "--data-dir", cloud->dir, "--ws-port", "0", "--api-port", "0",
                       "--sntp-port", "0", "--log-level", "0"},
                      cpus, false, false, cloud->dir + "/../cloud.log");
  // Up to 300 tries with 50 ms sleeps, so about 15 s before giving up.
  for (int i = 0; i < 300; i++) {
    auto ep = parse_endpoints(read_file(cloud->dir + "/endpoints"));
    // All four keys must be present, so a missing or half-written file just means another try.
    if (ep.count("api") && ep.count("device") && ep.count("sntp") && ep.count("ca")) {
      cloud->api = ep["api"], cloud->device_url = ep["device"], cloud->sntp = ep["sntp"];
      cloud->ca = ep["ca"];
      cloud->token = read_file(cloud->dir + "/operator.token");
      while (!cloud->token.empty() && (cloud->token.back() == '\n' || cloud->token.back() == ' ')) {
        cloud->token.pop_back();
      }
      return !cloud->token.empty();
    }
    sleep_ms(50);
  }
  fprintf(stderr, "velvo-cloud did not serve:\n%s\n", read_file(cloud->dir + "/../cloud.log").c_str());
  return false;
}

}  // namespace bench
