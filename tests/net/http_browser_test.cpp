// A real browser on a directory listing: headless Chromium loads the
// listing in a frame of a test page, clicks Name, Modified and Size (Size
// twice), and the test page writes the row order after each click into its
// DOM, which Chromium dumps. A screenshot of a sorted listing is kept in
// the build tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <string>
#include <vector>

#include "cx.h"
#include "http_server_fixture.h"
#include "net_loop.h"
#include "peers/chromium.h"
#include "testutil.h"

namespace {

// Runs in the test page: clicks the column links inside the frame and
// reports the first cell of every row, with the location hash.
const char kTestPage[] = R"(<!DOCTYPE html><html><body>
<iframe id="f" src="/list/"></iframe><pre id="out"></pre>
<script>
var f = document.getElementById('f');
f.onload = function() {
  var d = f.contentDocument, out = [];
  function rows() {
    return Array.prototype.map.call(d.getElementById('tb').rows, function(r) {
      return r.cells[0].textContent.trim(); }).join(',') + f.contentWindow.location.hash;
  }
  out.push('load=' + rows());
  ['0', '1', '2', '2'].forEach(function(rel) {
    d.querySelector('a[rel="' + rel + '"]').click();
    out.push('click' + rel + '=' + rows());
  });
  document.getElementById('out').textContent = out.join('\n');
};
</script></body></html>
)";

class Browser : public vt::HttpServerTest {
 protected:
  Browser() {
    std::string list = tmp.file("www/list");
    mkdir(tmp.file("www").c_str(), 0755);
    mkdir(list.c_str(), 0755);
    mkdir((list + "/sub").c_str(), 0755);
    vt::write_file(tmp.file("www/test.html"), kTestPage);
    // Name, time and size orders all differ.
    struct {
      const char *name;
      size_t size;
      time_t mtime;
    } files[] = {{"apple.txt", 100, 2000}, {"banana.txt", 300, 1000}, {"cherry.txt", 200, 3000}};
    for (const auto &f : files) {
      std::string path = list + "/" + f.name;
      vt::write_file(path, std::string(f.size, 'x'));
      struct utimbuf t = {f.mtime, f.mtime};
      utime(path.c_str(), &t);
    }
    struct utimbuf t = {500, 500};
    utime((list + "/sub").c_str(), &t);
    root = tmp.file("www");
    opts.root_dir = root.c_str();
  }

  // Runs Chromium to its end while the server polls; its output.
  std::string chromium(const std::vector<std::string> &args) {
    std::vector<std::string> argv =
        vt::chromium_argv(tmp.file("profile" + std::to_string(runs++)));
    argv.insert(argv.end(), args.begin(), args.end());
    vt::Process p;
    std::string log = tmp.file("chromium.log");
    EXPECT_TRUE(p.start(argv, {}, log));
    bool done = vt::poll_until(
        &mgr, [&] { return !p.running(); }, 90000, 2);
    EXPECT_TRUE(done) << "chromium did not finish";
    return vt::read_file(log);
  }

  vt::TempDir tmp;
  std::string root;
  int runs = 0;
};

std::string between(const std::string &s, const std::string &a, const std::string &b) {
  size_t p = s.find(a);
  if (p == std::string::npos) return "";
  p += a.size();
  size_t e = s.find(b, p);
  return e == std::string::npos ? "" : s.substr(p, e - p);
}

std::string unescape(std::string s) {
  for (size_t p = 0; (p = s.find("&amp;", p)) != std::string::npos; p++) s.replace(p, 5, "&");
  return s;
}

TEST_F(Browser, ListingSortsByClickedColumn) {
  VT_REQUIRE_PROGRAM(vt::chromium_program());
  std::string dom = chromium({"--dump-dom", base_url() + "/test.html"});
  std::string out = unescape(between(dom, "<pre id=\"out\">", "</pre>"));
  // Directories (negative size) come first, then the column decides:
  // names A-Z, newest first, largest first; a second click on Size turns
  // the whole order round. Equal keys keep their order.
  EXPECT_EQ(out,
            "load=..,sub/,banana.txt,cherry.txt,apple.txt\n"
            "click0=..,sub/,apple.txt,banana.txt,cherry.txt#sc=0&so=1\n"
            "click1=sub/,..,cherry.txt,apple.txt,banana.txt#sc=1&so=1\n"
            "click2=sub/,..,banana.txt,cherry.txt,apple.txt#sc=2&so=1\n"
            "click2=apple.txt,cherry.txt,banana.txt,sub/,..#sc=2&so=-1")
      << dom;

  // The hash chooses the order when the page loads; kept as an artefact.
  std::string dir = std::string(VELVO_BINARY_DIR) + "/test-artifacts";
  mkdir(dir.c_str(), 0755);
  std::string png = dir + "/http_listing.png";
  unlink(png.c_str());
  chromium({"--hide-scrollbars", "--window-size=800,400", "--screenshot=" + png,
            base_url() + "/list/#sc=1&so=-1"});
  std::string shot = vt::read_file(png);
  ASSERT_GT(shot.size(), 1000u) << png;
  EXPECT_EQ(shot.substr(0, 8), "\x89PNG\r\n\x1a\n");
}

}  // namespace
