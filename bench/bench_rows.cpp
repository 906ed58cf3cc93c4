// The report of a benchmark run: the table on standard output, as
// Markdown and as CSV, one PNG chart of every ratio drawn by gnuplot, and
// the table copied into the README's benchmark section.
#include "bench_rows.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <sstream>

#include "bench_proc.h"

namespace bench {

namespace {

// These differ from the markers of the microcontroller table, so each section of the README can be
// replaced without touching the other.
constexpr char kBegin[] = "<!-- benchmark table: begin -->";
constexpr char kEnd[] = "<!-- benchmark table: end -->";

bool has(const std::vector<double> &v) { return !v.empty(); }

// Fewer decimals for larger values, about three digits in all: 123.4 gives "123", 12.34 "12.3",
// 1.234 "1.23" and 0.0123 "0.012". Zero is written "0.00".
std::string number(double v) {
  char buf[64];
  double a = v < 0 ? -v : v;
  if (a >= 100) {
    snprintf(buf, sizeof(buf), "%.0f", v);
  } else if (a >= 10) {
    snprintf(buf, sizeof(buf), "%.1f", v);
  } else if (a >= 0.1 || a == 0) {
    snprintf(buf, sizeof(buf), "%.2f", v);
  } else {
    snprintf(buf, sizeof(buf), "%.3f", v);
  }
  return buf;
}

// One row made ready to print. r counts only with has_ratio, and met only with has_aim.
struct Cells {
  std::string ours, theirs, ratio, aim;
  double r = 0;
  bool has_ratio = false, met = false, has_aim = false;
};

// The Markdown table, the CSV file, the chart and the count of aims all take their figures from
// here, so they cannot disagree. "FAILED" stands for a side that should have values and has none,
// "-" for a row without a peer.
Cells cells(const Row &row) {
  Cells c;
  c.ours = has(row.ours) ? number(median(row.ours)) : "FAILED";
  if (row.peer.empty() || row.peer == "-") {
    c.theirs = "-";
  } else {
    c.theirs = has(row.theirs) ? number(median(row.theirs)) : "FAILED";
  }
  // A peer median of 0 gives no ratio, which avoids the division.
  if (has(row.ours) && has(row.theirs) && median(row.theirs) != 0) {
    c.r = median(row.ours) / median(row.theirs);
    c.has_ratio = true;
    char buf[32];
    snprintf(buf, sizeof(buf), "%.2f", c.r);
    c.ratio = buf;
  } else {
    c.ratio = "-";
  }
  if (!row.aim.empty()) {
    c.has_aim = true;
    // Skips the two characters of the operator and one space, so an aim has to be written like ">=
    // 1.5". Whatever does not start with ">=" is taken as an upper limit.
    double want = strtod(row.aim.c_str() + 3, nullptr);
    bool ge = row.aim.rfind(">=", 0) == 0;
    // Without a peer the aim is on our own figure, in its unit.
    bool own = row.peer.empty() || row.peer == "-";
    // An aim that cannot be judged for want of figures is shown with "-" and has met false.
    bool known = own ? has(row.ours) : c.has_ratio;
    double v = own ? (known ? median(row.ours) : 0) : c.r;
    // Compares the unrounded value. With ours 300 and the peer 200, ">= 1.5" is met; a ratio of
    // 1.496 is shown as 1.50 and still misses it.
    c.met = known && (ge ? v >= want : v <= want);
    std::string shown = (ge ? "≥ " : "≤ ") + row.aim.substr(3) + (own ? " " + row.unit : "");
    c.aim = shown + (known ? (c.met ? " met" : " missed") : " -");
  }
  return c;
}

// Returns what the command printed, without newlines and spaces at the end, and "" if it could not
// be started.
std::string shell_output(const std::string &cmd) {
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string machine() {
  std::string cpu = shell_output("sed -n 's/^model name[^:]*: *//p' /proc/cpuinfo | head -1");
  utsname u;
  uname(&u);
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  // Whole GiB, rounded down by the integer division: a machine that reports 31.3 GiB is shown with
  // 31.
  long mem = sysconf(_SC_PHYS_PAGES) * sysconf(_SC_PAGESIZE) / (1024L * 1024 * 1024);
  return cpu + ", " + std::to_string(cpus) + " CPUs, " + std::to_string(mem) + " GiB, Linux " +
         u.release;
}

std::string peer_versions() {
  // dpkg-query complains about packages that are not installed on standard error, which is
  // dropped, so they are simply absent from the list. sed removes the last separator.
  return shell_output(
      "dpkg-query -W -f='${Package} ${Version}, ' nginx wrk libwebsockets-dev libcjson-dev "
      "libjsmn-dev rapidjson-dev libsimdjson-dev libmbedtls-dev 2>/dev/null | sed 's/, $//'");
}

std::string markdown_table(const Rows &rows) {
  std::ostringstream md;
  md << "| Benchmark | Figure | Unit | Better | Ours | Peer | Peer's | Ours ÷ peer | Aim |\n"
     << "|---|---|---|---|---:|---|---:|---:|---|\n";
  for (const Row &row : rows.all()) {
    Cells c = cells(row);
    // The rows made by Rows::fail have no unit, and the column for the better direction stays
    // blank for them.
    md << "| " << row.group << " | " << row.figure << " | " << row.unit << " | "
       << (row.unit.empty() ? "" : row.lower_better ? "lower" : "higher") << " | " << c.ours
       << " | " << (row.peer.empty() ? "-" : row.peer) << " | " << c.theirs << " | " << c.ratio
       << " | " << c.aim << " |\n";
  }
  return md.str();
}

// Quotes a field only where a comma, a quote or a newline would break the line, and doubles the
// quotes inside: 5" disk becomes "5"" disk".
std::string csv_field(const std::string &s) {
  if (s.find_first_of(",\"\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char ch : s) q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return q + "\"";
}

// Unlike in the Markdown table, a missing figure is an empty field here, so that the number
// columns hold only numbers. aim_met is "no" also for an aim that could not be judged.
std::string csv(const Rows &rows) {
  std::ostringstream out;
  out << "group,figure,unit,better,ours,peer,peer_value,ratio,aim,aim_met,ours_runs,peer_runs,"
         "note\n";
  for (const Row &row : rows.all()) {
    Cells c = cells(row);
    // The single runs are joined by spaces, which keeps them in one CSV field.
    auto runs = [](const std::vector<double> &v) {
      std::string s;
      for (double x : v) s += (s.empty() ? "" : " ") + number(x);
      return s;
    };
    out << csv_field(row.group) << "," << csv_field(row.figure) << "," << csv_field(row.unit)
        << "," << (row.lower_better ? "lower" : "higher") << ","
        << (has(row.ours) ? number(median(row.ours)) : "") << "," << csv_field(row.peer) << ","
        << (has(row.theirs) ? number(median(row.theirs)) : "") << ","
        << (c.has_ratio ? c.ratio : "") << "," << csv_field(row.aim) << ","
        << (c.has_aim ? (c.met ? "yes" : "no") : "") << "," << runs(row.ours) << ","
        << runs(row.theirs) << "," << csv_field(row.note) << "\n";
  }
  return out.str();
}

// Shortens the labels of the chart. A group not in the table, such as "Microcontroller", keeps its
// full name.
std::string short_group(const std::string &group) {
  static const struct {
    const char *group, *tag;
  } kTags[] = {{"HTTP static file", "HTTP"},  {"Idle connections", "Idle"},
               {"WebSocket echo", "WS"},      {"JSON-RPC over the agent link", "RPC"},
               {"Footprint", "Size"},         {"JSON", "JSON"}};
  for (const auto &t : kTags) {
    if (group == t.group) return t.tag;
  }
  return group;
}

// One horizontal bar per row with a ratio, from 1 to ours ÷ peer on a
// logarithmic axis: green where ours is ahead, red where the peer is.
bool chart(const Rows &rows, const std::string &tmp, const std::string &png,
           const std::string &title) {
  std::ostringstream dat;
  int n = 0;
  for (const Row &row : rows.all()) {
    Cells c = cells(row);
    if (!c.has_ratio) continue;
    // A ratio of exactly 1 counts as ahead in both directions.
    bool ahead = row.lower_better ? c.r <= 1 : c.r >= 1;
    std::string label = short_group(row.group) + " " + row.figure + " (" + row.unit + ") vs " + row.peer;
    std::string q;
    // The label stands between double quotes in the data file, so a quote inside it would end it
    // early.
    for (char ch : label) q += ch == '"' ? '\'' : ch;
    // The columns are the bar's position, label, ratio and colour; the plot command below refers
    // to them by number.
    dat << n++ << " \"" << q << "\" " << c.r << " " << (ahead ? "0x2e8b57" : "0xcd3b3b") << "\n";
  }
  // Without a single ratio there is nothing to draw, and write_report then takes the run as
  // incomplete.
  if (n == 0) return false;
  std::string data = tmp + "/chart.dat";
  write_file(data, dat.str());
  std::ostringstream gp;
  // The height grows by 17 pixels a row: 10 rows give 330. The y range runs downwards, which puts
  // the first row at the top. A ratio of 40 gets a bar up to 32, the edge of the scale, with 40
  // written inside it. noenhanced prints underscores in labels as they are.
  gp << "set terminal pngcairo size 1200," << (160 + 17 * n) << " font 'DejaVu Sans,9'\n"
     << "set output '" << png << "'\n"
     << "set title \"" << title << "\"\n"
     << "set xlabel 'ours ÷ peer (log scale; green: ours ahead, red: peer ahead)'\n"
     << "set termoption noenhanced\n"
     << "set logscale x 2\n"
     << "set xrange [1.0/32:32]\n"
     << "set yrange [" << n << "-0.4:-0.6]\n"
     << "set ytics nomirror font 'DejaVu Sans,8'\n"
     << "set grid xtics\n"
     << "set key off\n"
     << "set lmargin 58\n"
     << "set style fill solid 0.85 noborder\n"
     << "set arrow from 1, graph 0 to 1, graph 1 nohead lw 1.5 lc rgb 'black'\n"
     << "lo = 1.0/32; hi = 32\n"
     << "clip(x) = x < lo ? lo : (x > hi ? hi : x)\n"
     << "inside(x) = x >= lo && x <= hi\n"
     // Ratios off the scale are drawn to its edge and written inside the bar.
     << "plot '" << data << "' using (1):1:(1):(clip($3)):($1-0.38):($1+0.38):4:ytic(2) "
     << "with boxxyerror lc rgb variable, \\\n"
     << "     '' using (clip($3)):1:(inside($3) ? sprintf(' %.2f', $3) : '') "
     << "with labels left offset 0.3,0 font 'DejaVu Sans,8', \\\n"
     << "     '' using (clip($3)):1:($3 > hi ? sprintf('%.3g ', $3) : '') "
     << "with labels right offset -0.3,0 font 'DejaVu Sans,8' textcolor rgb 'white', \\\n"
     << "     '' using (clip($3)):1:($3 < lo ? sprintf(' %.3g', $3) : '') "
     << "with labels left offset 0.3,0 font 'DejaVu Sans,8' textcolor rgb 'white'\n";
  std::string script = tmp + "/chart.gp";
  write_file(script, gp.str());
  int status = 0;
  std::string out = run({"gnuplot", script}, "", 60000, &status);
  if (status != 0) fprintf(stderr, "gnuplot failed:\n%s\n", out.c_str());
  // The data and the script stay in tmp, so a chart that failed can be drawn again by hand.
  return status == 0;
}

bool update_readme(const std::string &path, const std::string &section) {
  return replace_marked(path, kBegin, kEnd, section);
}

}  // namespace

bool replace_marked(const std::string &path, const std::string &begin, const std::string &end,
                    const std::string &text) {
  std::string file = read_file(path);
  size_t b = file.find(begin), e = file.find(end);
  // Both markers are needed, in the right order; otherwise the file is left as it was.
  if (b == std::string::npos || e == std::string::npos || e < b) {
    fprintf(stderr, "%s has no markers \"%s\"; not updated\n", path.c_str(), begin.c_str());
    return false;
  }
  // Moves past the begin marker, so that it is kept. The text should end with a newline to leave
  // the end marker on its own line. Writing the same text twice gives the same file, so repeated
  // runs do not make it grow.
  b += begin.size();
  return write_file(path, file.substr(0, b) + "\n" + text + file.substr(e));
}

// Writes whatever was measured, even from an incomplete run, and tells by its result whether
// something is missing. An aim that was missed does not make a run incomplete.
bool write_report(const Rows &rows, const Report &rep, const std::string &out,
                  const std::string &tmp, const std::string &readme) {
  // A directory left by an earlier run is fine, and its files are overwritten. Only the last level
  // of the path is created.
  mkdir(out.c_str(), 0755);
  char date[64];
  time_t t = time(nullptr);
  strftime(date, sizeof(date), "%Y-%m-%d %H:%M UTC", gmtime(&t));
  std::ostringstream about;
  // This paragraph goes to results.md, to standard output and to the README alike. An elapsed time
  // of 754 s reads "12 min 34 s".
  about << "Run of " << date << " on " << machine() << ". Servers on CPU " << rep.server_cpus
        << ", load generators on CPU " << rep.load_cpus << "; every figure is the median of "
        << rep.runs << " runs of " << rep.seconds
        << " s (JSON: of 21 runs); the whole run took " << rep.elapsed / 60 << " min "
        << rep.elapsed % 60 << " s.\n\nPeers: " << peer_versions() << ".\n";
  std::string table = markdown_table(rows);

  bool complete = true;
  int met = 0, missed = 0;
  for (const Row &row : rows.all()) {
    Cells c = cells(row);
    // A row from Rows::fail has no values of ours, so a single group that could not be measured is
    // enough to make the run incomplete.
    if (!has(row.ours) || (!row.peer.empty() && row.peer != "-" && !has(row.theirs))) {
      complete = false;
    }
    // Rows without an aim are left out of both counts. An aim that could not be judged counts as
    // missed.
    if (c.has_aim) (c.met ? met : missed)++;
  }
  std::ostringstream md;
  md << "# Benchmark results\n\n" << about.str() << "\n" << table << "\n"
     << "Aims met: " << met << ", missed: " << missed << ".\n\n![ours ÷ peer](chart.png)\n";
  for (const Row &row : rows.all()) {
    if (row.note.empty()) continue;
    md << "\n- " << row.group << ", " << row.figure << ": " << row.note;
  }
  md << "\n";
  write_file(out + "/results.md", md.str());
  write_file(out + "/results.csv", csv(rows));
  std::string title = std::string("Ours ÷ peer, median of ") + std::to_string(rep.runs) +
                      " runs (" + date + ")";
  // Called even when figures are missing, since rows without a ratio are left out of the chart.
  if (!chart(rows, tmp, out + "/chart.png", title)) complete = false;

  printf("\n%s\n%sAims met: %d, missed: %d.\nWritten: %s/results.md, results.csv, chart.png\n",
         about.str().c_str(), table.c_str(), met, missed, out.c_str());
  if (!readme.empty()) {
    // The path of the picture is read relative to the README. If the markers are missing,
    // replace_marked says so and the result of the run stays the same.
    update_readme(readme, about.str() + "\n" + table + "\n![ours ÷ peer](bench/results/chart.png)\n");
  }
  if (!complete) fprintf(stderr, "some figures are missing (FAILED rows above)\n");
  return complete;
}

}  // namespace bench
