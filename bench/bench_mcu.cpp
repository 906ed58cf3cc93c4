// 10. On a microcontroller: the portable parts built for a Cortex-M4F at
// -Os (cmake/cortex-m4.cmake) in their own tree, their flash (text and
// rodata) and RAM (data and bss) from arm-none-eabi-size over each part's
// objects, and the stack and heap figures of mcu_footprint run under QEMU
// (bench/cortex), next to jsmn built with the same flags. The README's
// microcontroller section is rewritten from them whenever the group runs:
// it comes from this group alone, so a run of this group is a whole one.
#include <stdio.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_paths.h"
#include "bench_proc.h"
#include "bench_rows.h"

using namespace bench;

namespace {

// replace_marked looks for both markers as plain text, so the README must hold them spelled
// exactly like this, the begin marker first. The markers themselves stay in the file; what stands
// between them is replaced.
constexpr char kBegin[] = "<!-- microcontroller table: begin -->";
constexpr char kEnd[] = "<!-- microcontroller table: end -->";

struct Size {
  // Set only once the size listing has been read through. It tells a part that really needs 0
  // bytes from one that could not be measured, as the sums are 0 in both cases.
  bool ok = false;
  long text = 0, data = 0, bss = 0;
};

// Sum of arm-none-eabi-size over the objects below dir.
Size measure(const std::string &dir) {
  Size s;
  int status = 0;
  // The status of a pipe is that of its last command, here sort. That no object was found is
  // therefore seen below from argv, which then still holds just its two initial words.
  std::string list = run({"sh", "-c", "find '" + dir + "' -name '*.obj' | sort"}, "", 30000, &status);
  std::vector<std::string> argv = {"arm-none-eabi-size", "-B"};
  std::istringstream files(list);
  std::string f;
  while (std::getline(files, f)) argv.push_back(f);
  // Without file names the size tool would look for a.out in the current directory, so an empty
  // list has to end here.
  if (status != 0 || argv.size() == 2) return s;
  std::string out = run(argv, "", 60000, &status);
  if (status != 0) return s;
  std::istringstream in(out);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    long t = 0, d = 0, b = 0;
    // A row starts with text, data and bss in decimal; the columns after them are left unread. A
    // row "120 4 16 140 8c a.obj" adds 120, 4 and 16. A line that does not start with three
    // numbers adds nothing.
    if (ls >> t >> d >> b) s.text += t, s.data += d, s.bss += b;
  }
  s.ok = true;
  return s;
}

// Negative means that get found no such figure. Small sizes stay exact: 10239 gives "10239 B",
// 10240 gives "10.0 KiB".
std::string bytes(long n) {
  if (n < 0) return "-";
  if (n < 10 * 1024) return std::to_string(n) + " B";
  char buf[32];
  snprintf(buf, sizeof(buf), "%.1f KiB", n / 1024.0);
  return buf;
}

}  // namespace

// The steps depend on each other: the cross build leaves the program QEMU runs and the objects
// measure adds up. A failure up to the size step adds one failed row and returns before the README
// is touched, so its old section stays whole.
void bench_mcu(Rows *rows) {
  const std::string src = BENCH_SOURCE_DIR, dir = BENCH_MCU_BUILD_DIR;
  // Checked first, so that a missing tool is reported by its name and not as a failed build or
  // run.
  for (const char *prog : {"arm-none-eabi-gcc", "arm-none-eabi-size", "qemu-system-arm"}) {
    if (!have_program(prog)) {
      rows->fail("Microcontroller", std::string(prog) + " not found");
      return;
    }
  }
  fprintf(stderr, "mcu: cross build in %s\n", dir.c_str());
  int status = 0;
  std::string out = run({"cmake", "-S", src, "-B", dir, "-DCMAKE_TOOLCHAIN_FILE=" + src + "/cmake/cortex-m4.cmake",
                         "-DCMAKE_BUILD_TYPE=MinSizeRel", "-DVELVO_BUILD_TESTS=OFF"},
                        "", 300000, &status);
  // Only this target is built, so the object directories measured below are filled by what
  // mcu_footprint depends on. If configuring failed, out still holds that step's messages for the
  // print below.
  if (status == 0) out = run({"cmake", "--build", dir, "-j", "8", "--target", "mcu_footprint"}, "", 600000, &status);
  if (status != 0) {
    fprintf(stderr, "%s\n", out.c_str());
    rows->fail("Microcontroller", "cross build failed");
    return;
  }
  // The inner limit of 120 s ends before the 150 s of run. If run had to kill, its SIGKILL would
  // reach only the timeout process and QEMU would go on running.
  out = run({"timeout", "120", "qemu-system-arm", "-M", "mps2-an386", "-nographic", "-semihosting-config",
             "enable=on,target=native", "-kernel", dir + "/bench/cortex/mcu_footprint"},
            "", 150000, &status);
  std::map<std::string, long> fig;  // "library|figure" -> value
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // A line "json|parse_stack|312|" gives a = 4, b = 16 and c = 20: the key is "json|parse_stack"
    // and the value 312. The third bar is required.
    size_t a = line.find('|'), b = line.find('|', a + 1), c = line.find('|', b + 1);
    // All three need the test: after a missing bar, npos + 1 wraps to 0 and the next search starts
    // at the front again, so with a single bar b is npos while c is valid.
    if (a == std::string::npos || b == std::string::npos || c == std::string::npos) continue;
    fig[line.substr(0, b)] = atol(line.substr(b + 1, c - b - 1).c_str());
  }
  // An exit status of 0 is not enough, since without one parsed line the tables would have no
  // stack or heap figures.
  if (status != 0 || fig.empty()) {
    fprintf(stderr, "mcu_footprint failed (status %d):\n%s\n", status, out.c_str());
    rows->fail("Microcontroller", "mcu_footprint failed under QEMU");
    return;
  }
  // Gives -1 for a figure the program did not print, which bytes turns into "-". Asking count
  // first keeps fig from gaining empty entries.
  auto get = [&](const std::string &k) { return fig.count(k) ? fig[k] : -1; };
  // CMake keeps the objects of a target below CMakeFiles/NAME.dir, so these paths follow the
  // target names and must change with them.
  const Size json = measure(dir + "/src/CMakeFiles/velvo_json.dir");
  const Size net = measure(dir + "/src/CMakeFiles/velvo_net.dir");
  const Size fs = measure(dir + "/src/CMakeFiles/velvo_fs.dir");
  const Size agent = measure(dir + "/src/CMakeFiles/velvo_agent.dir");
  const Size jsmn = measure(dir + "/bench/cortex/CMakeFiles/bench_jsmn.dir");
  if (!json.ok || !net.ok || !fs.ok || !agent.ok || !jsmn.ok) {
    rows->fail("Microcontroller", "arm-none-eabi-size failed");
    return;
  }
  int gcc_status = 0;
  // The version goes into the middle of a sentence, so its trailing newline is removed.
  std::string gcc = run({"arm-none-eabi-gcc", "-dumpversion"}, "", 10000, &gcc_status);
  while (!gcc.empty() && gcc.back() == '\n') gcc.pop_back();

  // The whole section is put together in memory and written in one go at the end.
  std::ostringstream md;
  md << "Cortex-M4F (`cmake/cortex-m4.cmake`: arm-none-eabi-gcc " << gcc
     << ", `-Os`, hard float, newlib-nano, no exceptions or RTTI), written by `scripts/bench.sh` (group `mcu`). "
        "Flash is text and read-only data, RAM is initialised and zeroed data, both summed over every object "
        "of the part before the linker drops unused functions. Stack is the deepest the call reached, "
        "measured under QEMU (`mps2-an386`) by painting the stack before the call; heap is the peak of "
        "blocks live during the call. The document is "
     << get("json|doc_bytes") << " bytes of JSON, " << get("json|parse_tokens")
     << " tokens for our tokenizer (punctuation included), an array of objects with numbers, strings, booleans "
        "and arrays. jsmn is Debian's `libjsmn-dev` header compiled with the same flags.\n\n";
  // A "-" written out in the jsmn column means that there is no such measurement for jsmn; one
  // that comes from bytes means that the figure is missing.
  md << "JSON library and JSON-RPC (`tarn_…`, `jsonrpc_…`):\n\n"
     << "| Figure | ours | jsmn |\n|---|---:|---:|\n"
     << "| Flash | " << bytes(json.text) << " | " << bytes(jsmn.text) << " |\n"
     << "| RAM | " << bytes(json.data + json.bss) << " | " << bytes(jsmn.data + jsmn.bss) << " |\n"
     << "| Parse the document (`tarn`, `jsmn_parse`): stack | " << bytes(get("json|parse_stack")) << " | "
     << bytes(get("jsmn|parse_stack")) << " |\n"
     << "| Parse the document: heap peak | " << bytes(get("json|parse_heap")) << " | "
     << bytes(get("jsmn|parse_heap")) << " |\n"
     << "| Parse the document: token array the caller supplies | none | " << bytes(get("jsmn|token_array"))
     << " |\n"
     << "| One value from the document (`tarn_get_number`): stack | " << bytes(get("json|get_stack"))
     << " | - |\n"
     << "| Print the document (`tarn_aprintf`): stack | " << bytes(get("json|print_stack")) << " | - |\n"
     << "| Print the document: heap peak (the text's own buffer) | " << bytes(get("json|print_heap"))
     << " | - |\n"
     << "| One JSON-RPC round (`jsonrpc_ctx_process`, reply into a fixed buffer): stack | "
     << bytes(get("json|rpc_stack")) << " | - |\n"
     << "| One JSON-RPC round: heap peak | " << bytes(get("json|rpc_heap")) << " | - |\n\n";
  md << "Networking library, the parts without sockets (formatter, strings and numbers, Base64, SHA-1, CRC-32, "
        "URL, HTTP parser, HTTP, WebSocket and MQTT framing, DNS and SNTP packets, I/O buffers):\n\n"
     << "| Figure | ours |\n|---|---:|\n"
     << "| Flash | " << bytes(net.text) << " |\n"
     << "| RAM | " << bytes(net.data + net.bss) << " |\n"
     << "| `cx_http_parse` of a request with three headers: stack | " << bytes(get("net|http_parse_stack"))
     << " |\n"
     << "| `cx_mqtt_parse` of a PUBLISH: stack | " << bytes(get("net|mqtt_parse_stack")) << " |\n"
     << "| `cx_dns_parse` of an A reply: stack | " << bytes(get("net|dns_parse_stack")) << " |\n"
     << "| `cx_sntp_parse`: stack | " << bytes(get("net|sntp_parse_stack")) << " |\n"
     << "| `cx_snprintf` with six verbs: stack | " << bytes(get("net|snprintf_stack")) << " |\n"
     << "| `cx_snprintf`: heap peak | " << bytes(get("net|snprintf_heap")) << " |\n"
     << "| SHA-1 of 1 KiB: stack | " << bytes(get("net|sha1_stack")) << " |\n\n";
  md << "Packed file system (`cx_fs` over files built into the program):\n\n"
     << "| Figure | ours |\n|---|---:|\n"
     << "| Flash | " << bytes(fs.text) << " |\n"
     << "| RAM | " << bytes(fs.data + fs.bss) << " |\n\n";
  md << "Device agent, the files that build without sockets (configuration, settings, secrets and keys, "
        "events, notifications, device log, command line, provisioning, life cycle, the system and update "
        "methods, the update check; not yet the cloud link, the lock and the file methods), without Mbed TLS:\n\n"
     << "| Figure | ours |\n|---|---:|\n"
     << "| Flash | " << bytes(agent.text) << " |\n"
     << "| RAM | " << bytes(agent.data + agent.bss) << " |\n";
  // The rows with a peer go into the main table too.
  const struct {
    // The sizes are plain bytes, as double because a Row keeps its values so. The last entry adds
    // the token array to jsmn's side only: its caller has to supply that memory, while our parser
    // takes no such array.
    const char *figure;
    double ours, theirs;
  } compared[] = {
      {"JSON flash, Cortex-M4 -Os", (double) json.text, (double) jsmn.text},
      {"JSON parse of 10 KB, stack", (double) get("json|parse_stack"), (double) get("jsmn|parse_stack")},
      {"JSON parse of 10 KB, stack + heap + token array", (double) (get("json|parse_stack") + get("json|parse_heap")),
       (double) (get("jsmn|parse_stack") + get("jsmn|parse_heap") + get("jsmn|token_array"))},
  };
  // One value on each side, so the median is that value. The empty aim keeps these rows out of the
  // count of aims met and missed.
  for (const auto &c : compared)
    rows->add({"Microcontroller", c.figure, "B", "jsmn", {c.ours}, {c.theirs}, true, "", ""});
  printf("\n%s\n", md.str().c_str());
  // The measured rows are already in at this point. A README without markers adds a failed row to
  // them, which makes write_report call the run incomplete.
  if (!replace_marked(BENCH_README, kBegin, kEnd, md.str())) rows->fail("Microcontroller", "README not updated");

}
