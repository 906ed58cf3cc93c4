// Rows of the benchmark table and the report written from them: the
// Markdown and CSV tables, the chart and the README section.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct Row {
  std::string group;   // "HTTP static file", ...
  std::string figure;  // what was measured, e.g. "1 KiB, 64 conn"
  std::string unit;
  std::string peer;    // empty: nothing comparable
  std::vector<double> ours, theirs;  // one value per run; the median is shown
  bool lower_better = false;
  std::string aim;     // ">= 1.5", "<= 1.0" on ours ÷ peer, or empty
  std::string note;    // problems seen while measuring
};

class Rows {
 public:
  void add(Row r) { rows_.push_back(std::move(r)); }
  // A row for a whole group that could not be measured.
  void fail(const std::string &group, const std::string &why) {
    Row r;
    r.group = group;
    r.figure = "(not measured)";
    r.peer = "-";
    r.note = why;
    rows_.push_back(r);
  }
  const std::vector<Row> &all() const { return rows_; }

 private:
  std::vector<Row> rows_;
};

struct Report {
  int runs = 0, seconds = 0;
  std::string server_cpus, load_cpus;
  long elapsed = 0;
};

// Prints the table and writes results.md, results.csv and chart.png into
// out; with a readme path, its benchmark section gets the new table.
// Returns whether every row has its figures (and, where there is a peer,
// the peer's too).
bool write_report(const Rows &rows, const Report &rep, const std::string &out,
                  const std::string &tmp, const std::string &readme);

// Replaces what lies between the lines begin and end of the file at path
// with text; false (and a message) when the markers are missing.
bool replace_marked(const std::string &path, const std::string &begin, const std::string &end,
                    const std::string &text);

}  // namespace bench
