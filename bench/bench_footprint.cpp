// 6. Footprint: text, data and bss of each part of our library, built as
// its own stripped shared object, and of Mbed TLS, next to the stripped
// shared objects of the peers measured in the other groups (found through
// the programs that linked them), and the size of one connection record.
#include <stdio.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "bench_paths.h"
#include "bench_proc.h"
#include "bench_rows.h"
#include "cx.h"

using namespace bench;

namespace {

struct Size {
  bool ok = false;
  double text = 0, data = 0, bss = 0;
  double kib() const { return (text + data + bss) / 1024; }
};

// Sum of `size` over the files, each stripped first (into tmp) so that
// symbols and debug information count nowhere. A file not found (an empty
// path) fails the measure.
Size measure(const std::vector<std::string> &files, const std::string &tmp) {
  Size s;
  s.ok = !files.empty();
  for (const std::string &f : files) s.ok = s.ok && !f.empty();
  for (size_t i = 0; i < files.size() && s.ok; i++) {
    std::string copy = tmp + "/fp-" + std::to_string(i);
    int status = 0;
    run({"strip", "--strip-all", "-o", copy, files[i]}, "", 60000, &status);
    if (status != 0) {
      s.ok = false;
      break;
    }
    std::string out = run({"size", "-B", copy}, "", 60000, &status);
    std::istringstream in(out);
    std::string header;
    std::getline(in, header);
    double t = 0, d = 0, b = 0;
    if (status != 0 || !(in >> t >> d >> b)) s.ok = false;
    s.text += t, s.data += d, s.bss += b;
  }
  return s;
}

// The resolved path of the shared object `name` (e.g. "libcjson.so") that
// program loads, from ldd; empty when it does not.
std::string linked(const std::string &program, const std::string &name) {
  int status = 0;
  std::string out = run({"ldd", program}, "", 30000, &status);
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string lib, arrow, path;
    if (!(ls >> lib >> arrow >> path) || arrow != "=>") continue;
    if (lib.rfind(name, 0) == 0) return path;
  }
  return "";
}

std::string which(const std::string &program) {
  int status = 0;
  std::string out = run({"sh", "-c", "command -v " + program}, "", 10000, &status);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void add(Rows *rows, const std::string &what, const Size &ours, const std::string &peer,
         const Size *theirs, const std::string &note) {
  Row r;
  r.group = "Footprint";
  r.figure = what;
  r.unit = "KiB";
  r.lower_better = true;
  r.peer = peer;
  if (ours.ok) r.ours.push_back(ours.kib());
  if (theirs != nullptr && theirs->ok) r.theirs.push_back(theirs->kib());
  char buf[200];
  snprintf(buf, sizeof(buf), "ours text %.0f, data %.0f, bss %.0f bytes", ours.text, ours.data,
           ours.bss);
  r.note = buf;
  if (theirs != nullptr) {
    snprintf(buf, sizeof(buf), "; %s text %.0f, data %.0f, bss %.0f bytes", peer.c_str(),
             theirs->text, theirs->data, theirs->bss);
    r.note += buf;
  }
  if (!note.empty()) r.note += "; " + note;
  rows->add(r);
}

}  // namespace

void bench_footprint(const std::string &tmp, Rows *rows) {
  const std::string bin = BENCH_BIN_DIR;
  Size net = measure({BENCH_FP_NET}, tmp);
  Size json = measure({BENCH_FP_JSON}, tmp);
  Size agent = measure({BENCH_FP_AGENT}, tmp);
  Size mbed = measure({BENCH_MBEDTLS_LIBS}, tmp);

  Size lws = measure({linked(bin + "/lws_echo", "libwebsockets.so")}, tmp);
  Size cjson = measure({linked(bin + "/json_bench", "libcjson.so")}, tmp);
  std::string nginx = which("nginx");
  Size openssl = measure({linked(nginx, "libssl.so"), linked(nginx, "libcrypto.so")}, tmp);
  Size ours_server = measure({bin + "/cx_bench_server"}, tmp);
  Size nginx_bin = measure({nginx}, tmp);

  add(rows, "networking library", net, "libwebsockets", &lws,
      "libwebsockets: HTTP and WebSocket server and client, TLS through OpenSSL");
  add(rows, "JSON library", json, "cJSON", &cjson, "");
  add(rows, "agent", agent, "", nullptr, "nothing comparable");
  add(rows, "TLS library (Mbed TLS, counted apart)", mbed, "OpenSSL", &openssl,
      "OpenSSL: what nginx and libwebsockets link");
  add(rows, "static file server program", ours_server, "nginx", &nginx_bin,
      "both link their TLS library dynamically");

  Row rec;
  rec.group = "Footprint";
  rec.figure = "connection record, empty buffers";
  rec.unit = "bytes";
  rec.lower_better = true;
  rec.ours.push_back((double) sizeof(cx_connection));
  rec.note = "buffers grow in 2048-byte steps once used; compare memory per idle connection above";
  rows->add(rec);
}
