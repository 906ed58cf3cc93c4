// The web console of velvo-cloud: the program serving it runs as a child
// process, a headless Chromium drives the page through its DevTools
// protocol, and devices are either the simulator or scripted test devices
// on the test's own event manager. Screenshots go to test-artifacts/ in
// the build tree.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console.h"
#include "data_dir.h"
#include "device_list.h"
#include "devtools.h"
#include "json_util.h"
#include "net_loop.h"
#include "peers/chromium.h"
#include "scripted_device.h"
#include "testutil.h"

namespace {

// Both paths point into the build tree, so the two programs have to be built before the tests run.
const std::string kCloud = std::string(VELVO_BINARY_DIR) + "/apps/velvo-cloud/velvo-cloud";
const std::string kSim = std::string(VELVO_BINARY_DIR) + "/apps/velvo-sim/velvo-sim";

std::string artifact(const std::string &name) {
  std::string dir = std::string(VELVO_BINARY_DIR) + "/test-artifacts";
  // The directory usually exists from an earlier call, so the failure mkdir then reports is
  // ignored.
  mkdir(dir.c_str(), 0755);
  return dir + "/" + name;
}

// Bytes of every value, in an order that is no pattern.
std::string binary_bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    // Unsigned arithmetic wraps modulo 2^32, so the same n and seed give the same bytes in each
    // call. A test can therefore regenerate its payload for a comparison instead of keeping it.
    seed = seed * 1103515245u + 12345u;
    // Bits 16 to 23 are taken because the low bits of such a generator repeat after a few steps.
    // With seed 7 the first state is 3429651764; shifted right by 16 that is 52332, or 0xCC6C, and
    // the byte is 0x6C.
    s[i] = (char) (seed >> 16);
  }
  return s;
}

// Returns the text with its quotes and escapes, ready to stand in DevTools parameters or as a
// literal in a script. It is passed as a C string, so it ends at the first NUL.
std::string json_quote(const std::string &s) {
  return cloud::jprintf("%Q", s.c_str());
}

// velvo-cloud serve on system-chosen ports, in its own data directory.
class CloudProcess {
 public:
  explicit CloudProcess(const std::string &dir) : dir_(dir) {}
  // Starts the child, then waits until it has published its addresses and only after that reads
  // the token. The data directory has to exist by now; the log goes beside it, not into it.
  bool start() {
    // Port 0 lets the system pick free ports, so clouds of several test runs do not collide. The
    // real numbers are known only from the endpoints file.
    if (!proc_.start({kCloud, "serve", "--data-dir", dir_, "--ws-port", "0", "--api-port", "0",
                      "--sntp-port", "0"},
                     {}, dir_ + ".log")) {
      return false;
    }
    std::string text;
    // A file that is absent or does not parse yet counts as not up, so reading one half written
    // just leads to another try within the 30 seconds.
    bool up = vt::wait_until(
        [&] {
          return cloud::read_file(dir_ + "/endpoints", &text) && cloud::parse_endpoints(text, &ep);
        },
        30000);
    // The comma expression first cuts the token at its newline, then yields whether anything is
    // left: "abc\n" becomes "abc", and an empty token makes start fail. Without a newline find
    // gives npos and the whole text stays.
    return up && cloud::read_file(dir_ + "/operator.token", &token) &&
           (token = token.substr(0, token.find('\n')), !token.empty());
  }
  // Runs the command line against this cloud; its standard output.
  std::string cli(std::vector<std::string> args) {
    // {"console"} becomes "velvo-cloud console --data-dir <dir>", so the command finds this test's
    // cloud and no other.
    args.insert(args.begin(), kCloud);
    args.insert(args.end(), {"--data-dir", dir_});
    vt::Process p;
    std::string log = dir_ + ".cli.log";
    // A program that cannot start, runs past 30 seconds or exits with an error gives "", the same
    // as one that prints nothing. Callers therefore check the text they get.
    if (!p.start(args, {}, log) || p.wait(30000) != 0) return "";
    return vt::read_file(log);
  }
  int api_port() const { return atoi(ep.api.substr(ep.api.rfind(':') + 1).c_str()); }
  std::string output() const { return proc_.output(); }

  // Filled by start. Tests take from it the console's base URL, the address and CA file for
  // devices, and the SNTP address for the simulator.
  cloud::Endpoints ep;
  std::string token;

 private:
  std::string dir_;
  vt::Process proc_;
};

// The raw bytes a request to 127.0.0.1:port gets back, up to the first
// that hold `until` (or the close).
std::string exchange(cx_mgr *mgr, int port, const std::string &request,
                     const std::string &until = "\r\n\r\n") {
  // Shared by the handler and the wait below. The handler is a lambda without captures, so it
  // reaches this through fn_data.
  struct State {
    std::string request, until, got;
    bool done = false;
  } st{request, until, "", false};
  auto fn = [](cx_connection *c, int ev, void *, void *fn_data) {
    State *s = static_cast<State *>(fn_data);
    if (ev == CX_EV_CONNECT) {
      cx_send(c, s->request.data(), s->request.size());
    } else if (ev == CX_EV_READ) {
      s->got.append((const char *) c->recv.buf, c->recv.len);
      // Marks the bytes as consumed; left in the buffer, they would be appended a second time at
      // the next read.
      c->recv.len = 0;
      // The search covers all bytes so far, not just the new ones, because the marker may arrive
      // split over two reads.
      if (s->got.find(s->until) != std::string::npos) s->done = true;
    } else if (ev == CX_EV_CLOSE) {
      s->done = true;
    }
  };
  std::string url = "tcp://127.0.0.1:" + std::to_string(port);
  cx_connection *c = cx_connect(mgr, url.c_str(), fn, &st);
  if (c == nullptr) return "";
  // Polling the caller's manager also serves whatever else is connected to it, such as scripted
  // devices.
  vt::poll_until(mgr, [&] { return st.done; }, 10000);
  if (!st.done) return "";
  c->fn = nullptr;
  c->is_closing = 1;
  cx_mgr_poll(mgr, 0);
  return st.got;
}

std::string status_line(const std::string &response) {
  // Without a line end find gives npos and the whole response is returned, so an empty response
  // compares as "" and fails the check that expected a status.
  return response.substr(0, response.find("\r\n"));
}

std::string upgrade_request(const std::string &host, const std::string &extra) {
  // extra is zero or more complete header lines, each with its own CRLF; the last CRLF here then
  // forms the blank line that ends the headers. A line in extra without its CRLF would swallow
  // that ending.
  return "GET /api/ws HTTP/1.1\r\nHost: " + host +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
         extra + "\r\n";
}

// Gives each test its own temporary directory, event manager and cloud. A test first calls
// start_cloud, which fills the endpoints and the token that the devices and the login need, and
// then adds a browser and devices as required.
class WebConsole : public ::testing::Test {
 protected:
  WebConsole() : cloud(tmp.file("cloud")) { cx_mgr_init(&mgr); }
  ~WebConsole() override {
    // The test body has ended, and with it the locals that device scripts capture by reference, so
    // the devices go before the manager is polled once more. Browser and devices both use mgr and
    // must be gone before it is freed.
    devices.clear();
    browser.reset();
    cx_mgr_poll(&mgr, 0);  // closes what is marked for closing
    cx_mgr_free(&mgr);
  }
  // Lists devices (name, password) and starts the cloud.
  void start_cloud(const std::vector<std::pair<std::string, std::string>> &list) {
    // An ASSERT here ends this helper, not the test that called it. The list is complete before
    // the cloud starts.
    std::string err;
    ASSERT_TRUE(cloud::make_dirs(tmp.file("cloud"), &err)) << err;
    cloud::DeviceList dl(tmp.file("cloud/devices"));
    for (const auto &d : list) ASSERT_TRUE(dl.add(d.first, d.second, &err)) << err;
    ASSERT_TRUE(cloud.start()) << cloud.output();
  }
  void start_browser() {
    // The browser's link runs on the same manager as the scripted devices, and its profile lies in
    // the temporary directory, so no login or setting carries over from an earlier test.
    browser = std::make_unique<vt::DevTools>(&mgr);
    ASSERT_TRUE(browser->start(tmp.file("profile"))) << browser->error();
  }
  // Waits for a page condition, failing the test with what was awaited.
  std::string wait(const std::string &expr, int timeout_ms = 20000) {
    // The expression's own value comes back, so a condition may end in "&& element.textContent" to
    // wait for a text and fetch it in one step. An empty string means failure; the test is marked
    // failed but goes on.
    std::string v = browser->wait(expr, timeout_ms);
    EXPECT_FALSE(v.empty()) << browser->error();
    return v;
  }
  std::string eval(const std::string &expr) {
    // Results are JSON text: the string 1 comes back as "1" with its quotes, the number 1000 as
    // bare digits, a boolean as true. Expected values in the tests are written accordingly.
    std::string v = browser->eval(expr);
    EXPECT_FALSE(v.empty()) << browser->error();
    return v;
  }
  std::string page_text() { return cloud::json_string(eval("document.body.innerText"), "$"); }
  // A device answering each call with answer's result; "" for the methods
  // it lacks.
  using Answer = std::function<std::string(const std::string &method, const std::string &params)>;
  // Call it after start_cloud, whose endpoints it uses. The script keeps its own copy of answer,
  // but what answer captures by reference must live as long as calls can arrive.
  vt::ScriptedDevice *device(const std::string &password, Answer answer) {
    auto script = [answer](const vt::ScriptedDevice::Call &c) -> std::vector<std::string> {
      // A message without a method is not a call, so there is nothing to answer.
      if (c.method.empty()) return {};
      std::string r = answer(c.method, c.params);
      // -32601 is the JSON-RPC code for an unknown method. Since "" selects it, an answer cannot
      // itself be an empty text.
      return {r.empty() ? vt::ScriptedDevice::error(c, -32601, "method not found")
                        : vt::ScriptedDevice::result(c, r)};
    };
    devices.push_back(
        std::make_unique<vt::ScriptedDevice>(cloud.ep.device, cloud.ep.ca, password, script));
    // This starts the connection without waiting for it. A test waits for open() or for the page
    // to show the device online.
    devices.back()->connect(&mgr);
    return devices.back().get();
  }

  // Declared first because the cloud's directory is derived from it in the constructor; being
  // first, it is also destroyed last, after the cloud that works in it.
  vt::TempDir tmp;
  cx_mgr mgr;
  CloudProcess cloud;
  std::unique_ptr<vt::DevTools> browser;
  // Owns the devices. The raw pointers handed out by device() stay valid when the vector grows,
  // because only the unique_ptrs move.
  std::vector<std::unique_ptr<vt::ScriptedDevice>> devices;
};

TEST(WebConsoleOrigin, OnlyLoopbackNamesAndTheConsolesOwnOrigin) {
  struct {
    const char *host;
    bool loopback;
  } hosts[] = {
      {"127.0.0.1:8480", true},  {"localhost:8480", true},      {"[::1]:8480", true},
      {"127.1.2.3", true},       {"localhost", true},           {"evil.example:8480", false},
      {"127.0.0.1.evil.example:8480", false},                   {"127.0.0.256:8480", false},
      {"127.0.0:8480", false},   {"localhost:84x0", false},     {"[::1", false},
      {"", false},               {"localhost.:8480", false},
  };
  for (const auto &h : hosts) EXPECT_EQ(cloud::loopback_host(h.host), h.loopback) << h.host;

  struct {
    const char *origin, *host;
    bool same;
  } origins[] = {
      {"http://127.0.0.1:8480", "127.0.0.1:8480", true},
      {"http://localhost:8480", "localhost:8480", true},
      {"http://localhost:8480", "127.0.0.1:8480", false},
      {"http://127.0.0.1:8481", "127.0.0.1:8480", false},
      {"https://127.0.0.1:8480", "127.0.0.1:8480", false},
      {"http://evil.example", "127.0.0.1:8480", false},
      {"http://evil.example:8480", "evil.example:8480", false},  // a rebound name
      {"null", "127.0.0.1:8480", false},
      {"http://127.0.0.1:8480/", "127.0.0.1:8480", false},
  };
  for (const auto &o : origins) {
    EXPECT_EQ(cloud::same_origin(o.origin, o.host), o.same) << o.origin << " for " << o.host;
  }
}

TEST_F(WebConsole, StrangersAreRefusedAndThePageCarriesItsPolicy) {
  start_cloud({{"dev1", "pass-one"}});
  // The requests are written by hand on a plain socket, because a browser sets Host and Origin
  // itself and would not let a page forge them.
  int port = cloud.api_port();
  std::string host = "127.0.0.1:" + std::to_string(port), origin = "Origin: http://" + host + "\r\n";
  // Like origin and proto, this is a complete header line with its CRLF, so the cases can join
  // them freely.
  std::string bearer = "Authorization: Bearer " + cloud.token + "\r\n";
  // A browser's WebSocket constructor cannot set an Authorization header, but it can name
  // subprotocols, so the page's token travels in one.
  std::string proto = "Sec-WebSocket-Protocol: velvo-token." + cloud.token + "\r\n";

  // The page needs no token and holds none; it comes with its policy.
  std::string page = exchange(&mgr, port, "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  EXPECT_EQ(status_line(page), "HTTP/1.1 200 OK") << page;
  // The exchange ends at the blank line after the headers, which is enough to see the policy. Only
  // its beginning is compared; further directives may follow.
  EXPECT_NE(page.find("Content-Security-Policy: default-src 'none'; script-src 'self';"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("unsafe-inline"), std::string::npos);
  EXPECT_NE(page.find("X-Content-Type-Options: nosniff"), std::string::npos);
  std::string js = exchange(&mgr, port, "GET /assets/console.js HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  // With nosniff a browser refuses a script whose declared type is not a JavaScript one, so this
  // type is what lets the console run at all.
  EXPECT_NE(js.find("Content-Type: text/javascript"), std::string::npos) << js;

  // The wrong tokens are the right one with a character in front, which would pass a check that
  // merely searched for the token. The foreign name case has matching Host and Origin and the
  // right token, and is still refused, with 403 rather than 401. A script sends no Origin and
  // shows its token in the Authorization header.
  struct {
    const char *what;
    std::string request, status;
  } cases[] = {
      {"API without a token", "GET /api/devices HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
       "HTTP/1.1 401 Unauthorized"},
      {"API with a wrong token",
       "GET /api/devices HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer x" + cloud.token +
           "\r\n\r\n",
       "HTTP/1.1 401 Unauthorized"},
      {"API with the token", "GET /api/devices HTTP/1.1\r\nHost: " + host + "\r\n" + bearer + "\r\n",
       "HTTP/1.1 200 OK"},
      {"a page under a foreign name", "GET / HTTP/1.1\r\nHost: evil.example:" +
                                          std::to_string(port) + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"socket without a token", upgrade_request(host, origin), "HTTP/1.1 401 Unauthorized"},
      {"socket with a wrong token",
       upgrade_request(host, origin + "Sec-WebSocket-Protocol: velvo-token.0" + cloud.token + "\r\n"),
       "HTTP/1.1 401 Unauthorized"},
      {"socket from a foreign origin", upgrade_request(host, "Origin: http://evil.example\r\n" + proto),
       "HTTP/1.1 403 Forbidden"},
      {"socket through a foreign name",
       upgrade_request("evil.example:" + std::to_string(port),
                       "Origin: http://evil.example:" + std::to_string(port) + "\r\n" + proto),
       "HTTP/1.1 403 Forbidden"},
      {"socket of the page", upgrade_request(host, origin + proto), "HTTP/1.1 101 Switching Protocols"},
      {"socket of a script", upgrade_request(host, bearer), "HTTP/1.1 101 Switching Protocols"},
  };
  for (const auto &c : cases) {
    // For a 101 the exchange reads on past the headers until the device list has come; a refused
    // request is complete at the blank line.
    bool opens = c.status.find("101") != std::string::npos;
    // An open socket greets with the device list.
    std::string got = exchange(&mgr, port, c.request, opens ? "\"devices\":[{\"name\":\"dev1\"" : "\r\n\r\n");
    EXPECT_EQ(status_line(got), c.status) << c.what << "\n" << got;
    if (opens) {
      // The greeting can be searched for in the raw bytes because a WebSocket server does not mask
      // the frames it sends.
      EXPECT_NE(got.find("{\"type\":\"hello\""), std::string::npos) << got;
      // The page's subprotocol is answered, as browsers insist.
      EXPECT_EQ(got.find("Sec-WebSocket-Protocol") != std::string::npos,
                c.request.find("velvo-token") != std::string::npos)
          << c.what;
    }
  }
  std::string log = cloud.output();
  EXPECT_NE(log.find("refused an operator socket from 127.0.0.1"), std::string::npos) << log;
  EXPECT_NE(log.find("origin http://evil.example"), std::string::npos) << log;
}

TEST_F(WebConsole, ConsolePrintsALoginUrlAndOpensItWithoutShowingTheToken) {
  start_cloud({});
  std::string url = cloud.cli({"console"});
  // The token stands in the fragment, which a browser does not send to the server. The newline is
  // the one the command prints after the URL.
  EXPECT_EQ(url, cloud.ep.api + "/#token=" + cloud.token + "\n");

  // --open gives the browser a private file that leads on to the URL, so
  // the token never stands in a command line. BROWSER may hold arguments.
  std::string seen = tmp.file("opened");
  std::string opener = tmp.file("browser.sh");
  vt::write_file(opener, "#!/bin/sh\n[ \"$1\" = --new-window ] || exit 3\nprintf '%s' \"$2\" > " +
                             seen + "\n");
  chmod(opener.c_str(), 0755);
  vt::Process p;
  ASSERT_TRUE(p.start({kCloud, "console", "--open", "--data-dir", tmp.file("cloud")},
                      {"BROWSER=" + opener + " --new-window"}, tmp.file("open.log")));
  ASSERT_EQ(p.wait(30000), 0) << p.output();
  std::string arg = vt::read_file(seen);
  EXPECT_EQ(arg.find(cloud.token), std::string::npos) << arg;
  ASSERT_EQ(arg.substr(0, 7), "file://") << arg;
  std::string file = arg.substr(7);
  EXPECT_NE(vt::read_file(file).find("url=" + cloud.ep.api + "/#token=" + cloud.token),
            std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type from st_mode and keeps the permission bits: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The operator's round: log in, watch the simulator come online, and use
// every part of its page.
TEST_F(WebConsole, DrivesASimulatedDeviceFromLoginToThePlot) {
  VT_REQUIRE_PROGRAM(vt::chromium_program());
  const std::string password = "sim1-password-4711";
  start_cloud({{"sim1", password}});
  start_browser();
  std::string url = cloud.cli({"console"});
  ASSERT_FALSE(url.empty());
  // Drops the newline after the URL. The check above comes first because pop_back on an empty
  // string is undefined.
  url.pop_back();
  ASSERT_TRUE(browser->navigate(url)) << browser->error();
  // Seeing the row offline before the simulator runs makes the later change to online an observed
  // one.
  wait("document.querySelector('#fleet tr[data-name=sim1][data-state=offline]')");
  // The token left the address bar.
  EXPECT_EQ(eval("location.hash"), "\"#/\"");
  // A global like this is lost on any reload, so finding it later proves that the page updated in
  // place.
  eval("window.loadedOnce = true");

  // The device's password stands in its configuration, as on a device
  // that was set up: the page must not show it.
  std::string data = tmp.file("sim1");
  mkdir(data.c_str(), 0755);
  // One entry per line, the name up to the first space and then the value. It is the password the
  // cloud has listed for sim1.
  vt::write_file(data + "/velvo.cfg", "device.pass " + password + "\n");
  // Readings stored before this run; the simulator adds its own.
  std::string stored;
  // Quarters are exact in binary, so %g prints them without rounding noise: 19.25 stays 19.25 and
  // 20.0 becomes 20. The plotted text can then be searched for in the file.
  for (double t : {19.25, 19.5, 20.0, 20.75, 21.0, 20.5, 20.25, 21.25, 22.0, 21.75}) {
    stored += "sensor {\"temperature\":" + cloud::jprintf("%g", t) + "}\n";
  }
  vt::write_file(data + "/velvo.unsent", stored);
  vt::Process sim;
  ASSERT_TRUE(sim.start({kSim, "--data-dir", data, "--url", cloud.ep.device, "--ca-file", cloud.ep.ca,
                         "--sntp", cloud.ep.sntp, "--sensor", "1"},
                        {"TZ=UTC"}, tmp.file("sim1.log")));
  wait("document.querySelector('#fleet tr[data-name=sim1][data-state=online]')", 30000);
  // What the device says of itself follows, still without a reload.
  wait("document.querySelector('#fleet tr[data-name=sim1] td:nth-child(4)').textContent === "
       "'1.2.15-simulator' && document.querySelector('#fleet tr[data-name=sim1] td:nth-child(5)')"
       ".textContent.endsWith('s')");
  // The expression gives the count if the marker survived and false after a reload, so one
  // comparison covers both.
  EXPECT_EQ(eval("window.loadedOnce === true && document.getElementById('count-online').textContent"),
            "\"1\"") << "the page was reloaded, or the counts stayed";
  EXPECT_TRUE(browser->screenshot(artifact("console_fleet.png")));

  eval("document.querySelector('#fleet tr[data-name=sim1] a').click()");
  // Sys.GetInfo, shown as it came.
  wait("document.querySelector('#info-table[data-loaded]')");
  // innerText puts a tab between the cells of a row, so this matches the name and its value as
  // neighbours.
  EXPECT_EQ(eval("document.querySelector('#info-table').innerText.includes('arch\\tsimulator')"), "true");

  // Any method by name with JSON parameters.
  wait("document.querySelector('#method[data-loaded]')");
  // A select ignores a value for which it has no option, so the list had to be loaded before this
  // assignment.
  eval("document.getElementById('method').value = 'Sys.GetInfo'; "
       "document.getElementById('params').value = '{\"utc_time\": 1}'; "
       "document.getElementById('call').click()");
  std::string reply = wait("document.querySelector('#reply[data-ok=\"1\"]') && "
                           "document.getElementById('reply').textContent");
  // Decoded twice: the inner call removes the quoting that DevTools puts around a string result,
  // the outer one reads a field of the JSON reply the page shows.
  EXPECT_EQ(cloud::json_string(cloud::json_string(reply, "$"), "$.arch"), "simulator") << reply;

  // The configuration: the password masked, a new entry set.
  wait("document.querySelector('#config-table tr[data-entry=\"device.pass\"]')");
  EXPECT_EQ(page_text().find(password), std::string::npos);
  eval("document.getElementById('cfg-name').value = 'demo.color'; "
       "document.getElementById('cfg-value').value = 'deep blue'; "
       "document.getElementById('cfg-set').click()");
  wait("document.querySelector('#config-table tr[data-entry=\"demo.color\"] input').value === 'deep blue'");
  // The line feeds on both sides make this a whole line. The value is stored as it is, its space
  // included, since the name ends at the first space.
  EXPECT_NE(vt::read_file(data + "/velvo.cfg").find("\ndemo.color deep blue\n"), std::string::npos)
      << vt::read_file(data + "/velvo.cfg");
  EXPECT_EQ(page_text().find(password), std::string::npos);

  // A binary file up, byte for byte in the data directory, and down again.
  std::string upload = binary_bytes(10000, 7);
  // Bytes like these would be altered by any step on the way that took them for text.
  vt::write_file(tmp.file("payload.bin"), upload);
  ASSERT_TRUE(browser->set_files("#upload", {tmp.file("payload.bin")})) << browser->error();
  wait("document.querySelector('#upload-status[data-done=\"payload.bin\"]') && "
       "document.getElementById('upload-progress').value === 100 && "
       "document.querySelector('#file-table tr[data-file=\"payload.bin\"]')", 30000);
  EXPECT_EQ(vt::read_file(data + "/payload.bin"), upload);
  std::string downloads = tmp.file("downloads");
  mkdir(downloads.c_str(), 0755);
  // Tells the browser to accept downloads and where to put them. The path is quoted because it
  // stands inside JSON; an empty answer means the command failed.
  ASSERT_FALSE(browser->send("Browser.setDownloadBehavior",
                             "{\"behavior\":\"allow\",\"downloadPath\":" + json_quote(downloads) + "}")
                   .empty())
      << browser->error();
  // The buttons of a file row count from the left: the first downloads, [1] renames and [2]
  // removes.
  eval("document.querySelector('#file-table tr[data-file=\"payload.bin\"] button').click()");
  // The browser writes the file in its own time, so the test polls. It compares the contents
  // rather than asking for existence, because a file still being written exists too.
  EXPECT_TRUE(vt::poll_until(&mgr, [&] { return vt::read_file(downloads + "/payload.bin") == upload; },
                             30000));
  // Renamed, then removed.
  eval("document.querySelectorAll('#file-table tr[data-file=\"payload.bin\"] button')[1].click();"
       "document.querySelector('#file-table tr[data-file=\"payload.bin\"] input').value = 'moved.bin';"
       "document.querySelector('#file-table tr[data-file=\"payload.bin\"] td button').click()");
  wait("document.querySelector('#file-table tr[data-file=\"moved.bin\"]') && "
       "!document.querySelector('#file-table tr[data-file=\"payload.bin\"]')");
  EXPECT_EQ(vt::read_file(data + "/moved.bin"), upload);
  EXPECT_FALSE(vt::file_exists(data + "/payload.bin"));
  eval("document.querySelectorAll('#file-table tr[data-file=\"moved.bin\"] button')[2].click()");
  wait("document.getElementById('confirm-yes')");
  eval("document.getElementById('confirm-yes').click()");
  // The table must be marked as loaded as well, since one that is being refilled would lack the
  // row without the file being gone.
  wait("document.querySelector('#file-table[data-loaded]') && "
       "!document.querySelector('#file-table tr[data-file=\"moved.bin\"]')");
  EXPECT_FALSE(vt::file_exists(data + "/moved.bin"));

  // A firmware update whose bar follows the device's own percent.
  vt::write_file(tmp.file("firmware.bin"), binary_bytes(40000, 9));
  ASSERT_TRUE(browser->set_files("#fw-file", {tmp.file("firmware.bin")})) << browser->error();
  eval("document.getElementById('fw-start').click()");
  wait("document.getElementById('confirm-yes')");
  eval("document.getElementById('confirm-yes').click()");
  // The start and the end of an update are asynchronous, so the bar, its label, the finished mark
  // and the closing message are awaited together before the stored image is read.
  wait("document.getElementById('fw-progress').value === 100 && "
       "document.getElementById('fw-percent').textContent === '100 %' && "
       "document.querySelector('#firmware[data-finished]') && "
       "document.getElementById('fw-status').textContent.startsWith('image sent and checked')", 60000);
  EXPECT_EQ(vt::read_file(data + "/velvo.ota"), binary_bytes(40000, 9));  // what the device kept

  // The readings the device stored, in the plot: the latest one shown is
  // a record of the file.
  std::string last = wait("(() => { const li = document.querySelector("
                          "'#plot-legend li[data-series=\"sensor.temperature\"]'); "
                          "return li && +document.getElementById('plot-canvas').dataset.points >= 1 && "
                          "li.dataset.last; })()", 30000);
  std::string records = vt::read_file(data + "/velvo.unsent");
  // Rebuilds the record from the legend's text: 21.75 gives sensor {"temperature":21.75}. The
  // closing brace and newline keep a shortened number such as 21.7 from matching. The reading may
  // be one of the ten above or one the simulator added.
  EXPECT_NE(records.find("sensor {\"temperature\":" + cloud::json_string(last, "$") + "}\n"),
            std::string::npos)
      << last << "\n" << records << sim.output();
  // The event stream showed the device's notifications as they came.
  wait("document.getElementById('event-list').textContent.includes('State.Set {\"ota\":{\"percent\":100}}')");
  EXPECT_TRUE(browser->screenshot(artifact("console_device.png")));
  // Comparing with an empty vector, instead of asking for emptiness, prints the errors when there
  // are some.
  EXPECT_EQ(browser->page_errors(), std::vector<std::string>());
}

// Text from a device that looks like markup stays text: in notifications,
// method results, the method list, file names and configuration values.
TEST_F(WebConsole, WhatADeviceSendsNeverRunsAsScript) {
  VT_REQUIRE_PROGRAM(vt::chromium_program());
  start_cloud({{"evil", "evil-password"}});
  // The image x cannot load, so the handler would run as soon as this became an element. Its
  // traces collect in window.ran, which is checked at the end.
  const std::string img = "<img src=x onerror=\"window.ran = (window.ran || []).concat('img')\">";
  // A script element inserted as markup need not run to be a fault of the page, so the test also
  // looks through the document's scripts.
  const std::string script = "<script>window.ran = ['script']</script>";
  const std::string cfg = "greeting " + img + "\n";
  // Captures the texts above by reference; they outlive the calls because the test body holds them
  // to its end. %Q escapes the quotes in them, so the replies stay valid JSON.
  vt::ScriptedDevice *dev = device("evil-password", [&](const std::string &m, const std::string &) {
    if (m == "Sys.GetInfo") return cloud::jprintf("{%Q:%Q,%Q:%Q}", "app", img.c_str(), "fw_version", script.c_str());
    if (m == "RPC.List") return cloud::jprintf("[%Q,%Q]", "Sys.GetInfo", img.c_str());
    if (m == "FS.List") return cloud::jprintf("[%Q,%Q]", (img + ".txt").c_str(), "velvo.cfg");
    if (m == "FS.Get") {
      // "left" is 0, so the page has the whole file after one call. %V takes a length and a
      // pointer; the cast is needed because variadic arguments are not converted to the type the
      // format expects.
      return cloud::jprintf("{%Q:%Q,%Q:0,%Q:0,%Q:%V}", "filename", "velvo.cfg", "offset", "left",
                            "data", (int) cfg.size(), cfg.data());
    }
    return std::string();
  });
  ASSERT_TRUE(vt::poll_until(&mgr, [&] { return dev->open(); }, 10000));
  start_browser();
  ASSERT_TRUE(browser->navigate(cloud.ep.api + "/#token=" + cloud.token)) << browser->error();
  ASSERT_FALSE(wait("document.querySelector('#fleet tr[data-name=evil][data-state=online]')").empty());
  // This address carries no token; the page goes on with the one it was given at login.
  ASSERT_TRUE(browser->navigate(cloud.ep.api + "/#/device/evil"));
  wait("document.querySelector('#info-table[data-loaded]') && "
       "document.querySelector('#file-table[data-loaded]') && "
       "document.querySelector('#config-table[data-loaded]')");
  // Sent once the device's page has loaded, so that its event list is there to show it.
  dev->send(vt::ScriptedDevice::notification(img, cloud::jprintf("{%Q:%Q}", "note", script.c_str())));
  // The bracket makes this text unique to the notification's params; the image markup has a
  // parenthesis at that place.
  wait("document.getElementById('event-list').textContent.includes('window.ran = [')");

  // Each shown as the very text the device sent.
  auto text_of = [&](const std::string &selector) {
    // textContent holds characters only, so markup that had become an element would be missing
    // from it. The selector lands between single quotes and so must not contain one.
    return cloud::json_string(eval("document.querySelector('" + selector + "').textContent"), "$");
  };
  // Unlike innerText, textContent puts nothing between cells, so the name and the value run
  // together.
  EXPECT_NE(text_of("#info-table").find("app" + img), std::string::npos) << text_of("#info-table");
  EXPECT_NE(text_of("#info-table").find("fw_version" + script), std::string::npos);
  EXPECT_NE(text_of("#event-list").find(img + " {\"note\":\"" + script + "\"}"), std::string::npos)
      << text_of("#event-list");
  EXPECT_NE(text_of("#method").find(img), std::string::npos);
  EXPECT_NE(text_of("#file-table").find(img + ".txt"), std::string::npos);
  // The value of an input is not part of textContent and has to be asked for separately.
  EXPECT_EQ(cloud::json_string(eval("document.querySelector('#config-table tr[data-entry=greeting] input').value"), "$"),
            img);
  // Nothing became an element, nothing ran.
  EXPECT_EQ(eval("document.querySelectorAll('img').length"), "0");
  // An inline script has no src, and join turns its null into an empty text, so one would show up
  // as an extra comma.
  EXPECT_EQ(eval("Array.from(document.scripts, (s) => s.getAttribute('src')).join()"),
            "\"/assets/console.js\"");
  EXPECT_EQ(eval("window.ran === undefined"), "true");

  // And should markup ever get in, the policy stops its handlers.
  eval("new Promise((done) => { const d = document.createElement('div'); d.innerHTML = '" +
       std::string("<img src=x onerror=\\\"window.ran = 1\\\">") +
       "'; d.firstChild.addEventListener('error', () => setTimeout(done, 0)); document.body.append(d); })");
  // The promise above settles a timer turn after the image's error event, so an inline handler
  // would have run by now.
  EXPECT_EQ(eval("window.ran === undefined"), "true");
  // Here an error is wanted: the browser reports the handler it blocked, which shows that the
  // policy stopped it and not some other cause.
  bool blocked = false;
  for (const std::string &e : browser->page_errors()) {
    blocked = blocked || e.find("Content Security Policy") != std::string::npos;
  }
  EXPECT_TRUE(blocked) << ::testing::PrintToString(browser->page_errors());
}

// A thousand listed devices, after a login by hand: the list shows within a
// second of arriving, and a device that comes online later changes its row
// and the counts.
TEST_F(WebConsole, AThousandDevicesRenderAtOnceAndStayLive) {
  VT_REQUIRE_PROGRAM(vt::chromium_program());
  start_cloud({{"dev-0500", "live-password"}});
  // The others only need to be listed: any stored text will do.
  std::string list = vt::read_file(tmp.file("cloud/devices"));
  for (int i = 1; i <= 1000; i++) {
    char name[16];
    snprintf(name, sizeof(name), "dev-%04d", i);
    // dev-0500 was listed with a real password by start_cloud. Skipping it here keeps that entry
    // and makes 999 and 1, exactly 1000.
    if (i != 500) list += std::string(name) + " never-matches\n";
  }
  // The cloud is already running, so the row count below also depends on its taking in the changed
  // file.
  vt::write_file(tmp.file("cloud/devices"), list);
  start_browser();
  // Logging in by hand: a wrong token is refused, the right one admitted.
  ASSERT_TRUE(browser->navigate(cloud.ep.api + "/")) << browser->error();
  for (const std::string &t : {"x" + cloud.token, cloud.token}) {
    wait("document.getElementById('token')");
    // json_quote makes the token a script literal with quotes and escapes in place.
    eval("document.getElementById('token').value = " + json_quote(t) +
         "; document.querySelector('form.login button').click()");
    // Waiting for the error settles the refused login before the second token is typed in.
    if (t != cloud.token) wait("document.querySelector('.login .error')");
  }
  // Waits for the first row and then counts once, so a list drawn in several portions would fall
  // short of 1000.
  wait("document.querySelectorAll('#fleet tbody tr').length > 0");
  std::string rows = eval("document.querySelectorAll('#fleet tbody tr').length");
  ASSERT_EQ(rows, "1000");
  // Both marks are set by the page and count milliseconds from navigation. Their difference is the
  // rendering time alone, without the login or the transfer.
  double hello = atof(eval("performance.getEntriesByName('hello')[0].startTime").c_str());
  double shown = atof(eval("performance.getEntriesByName('fleet-rendered')[0].startTime").c_str());
  printf("1000 devices: list arrived %.0f ms after navigation, shown %.0f ms later\n", hello,
         shown - hello);
  EXPECT_LT(shown - hello, 1000.0);
  EXPECT_EQ(eval("document.getElementById('count-total').textContent"), "\"1000\"");
  EXPECT_EQ(eval("document.getElementById('count-online').textContent"), "\"0\"");

  // Connects only now, with the list already shown as all offline, so the row and the count have
  // to change live.
  vt::ScriptedDevice *dev = device("live-password", [](const std::string &m, const std::string &) {
    return m == "Sys.GetInfo" ? std::string("{\"fw_version\":\"9.9.9-test\",\"uptime\":7200}")
                              : std::string();
  });
  wait("document.querySelector('#fleet tr[data-name=\"dev-0500\"][data-state=online]') && "
       "document.getElementById('count-online').textContent === '1'");
  // The uptime of 7200 seconds is shown as 2h 0m.
  wait("document.querySelector('#fleet tr[data-name=\"dev-0500\"] td:nth-child(4)').textContent === "
       "'9.9.9-test' && document.querySelector('#fleet tr[data-name=\"dev-0500\"] td:nth-child(5)')"
       ".textContent === '2h 0m'");
  // The filters hide rows but leave them in the document, so the hidden flag decides. The names
  // come in table order.
  auto visible = [&] {
    return eval("Array.from(document.querySelectorAll('#fleet tbody tr')).filter((r) => !r.hidden)"
                ".map((r) => r.dataset.name).join()");
  };
  // Setting a value from a script fires no event, so the change event the page listens for is sent
  // by hand.
  eval("{ const f = document.getElementById('filter-state'); f.value = 'online';"
       " f.dispatchEvent(new Event('change')); }");
  EXPECT_EQ(visible(), "\"dev-0500\"");
  // An empty state admits all devices again. The name filter ignores case: DEV-099 leaves dev-0990
  // to dev-0999, while dev-0099 does not contain it.
  eval("{ const f = document.getElementById('filter-state'); f.value = '';"
       " f.dispatchEvent(new Event('change')); const n = document.getElementById('filter-name');"
       " n.value = 'DEV-099'; n.dispatchEvent(new Event('input')); }");
  EXPECT_EQ(visible(), "\"dev-0990,dev-0991,dev-0992,dev-0993,dev-0994,dev-0995,dev-0996,dev-0997,"
                       "dev-0998,dev-0999\"");
  dev->close();
  wait("document.querySelector('#fleet tr[data-name=\"dev-0500\"][data-state=offline]') && "
       "document.getElementById('count-online').textContent === '0'");
}

// The page asks before what cannot be undone, preselects no method, says
// why a reply that reports failure failed, and keeps device text from
// reordering its line.
TEST_F(WebConsole, AsksBeforeItDestroysAndSaysWhyAFailureFailed) {
  VT_REQUIRE_PROGRAM(vt::chromium_program());
  start_cloud({{"dev1", "dev1-password"}});
  std::vector<std::string> calls;
  const std::string cfg = "x.y 1\n";
  vt::ScriptedDevice *dev = device("dev1-password", [&](const std::string &m, const std::string &p) {
    // Records what the operator's actions cause, as "method params". The four methods left out are
    // those the page calls by itself to fill its tables, and would blur the counts below.
    if (m != "FS.Get" && m != "Sys.GetInfo" && m != "RPC.List" && m != "FS.List") {
      calls.push_back(m + " " + p);
    }
    if (m == "RPC.List") return std::string("[\"FS.Format\",\"Sys.GetInfo\",\"Sys.Set\",\"Sys.Reboot\"]");
    if (m == "Sys.GetInfo") return std::string("{\"app\":\"test\"}");
    if (m == "FS.List") return std::string("[\"a.txt\"]");
    if (m == "FS.Get") {
      return cloud::jprintf("{%Q:%Q,%Q:0,%Q:0,%Q:%V}", "filename", "velvo.cfg", "offset", "left",
                            "data", (int) cfg.size(), cfg.data());
    }
    // At the protocol level this is a successful reply; the failure stands in the result, and the
    // page has to notice it there.
    if (m == "Sys.Set") return std::string("{\"result\":-1}");
    return std::string("true");
  });
  ASSERT_TRUE(vt::poll_until(&mgr, [&] { return dev->open(); }, 10000));
  start_browser();
  ASSERT_TRUE(browser->navigate(cloud.ep.api + "/#token=" + cloud.token)) << browser->error();
  wait("document.querySelector('#fleet tr[data-name=dev1][data-state=online]')");
  ASSERT_TRUE(browser->navigate(cloud.ep.api + "/#/device/dev1"));
  wait("document.querySelector('#method[data-loaded]') && document.querySelector('#file-table[data-loaded]') && "
       "document.querySelector('#config-table tr[data-entry=\"x.y\"]')");
  auto click = [&](const std::string &selector) {
    eval("document.querySelector('" + selector + "').click()");
  };

  // No method chosen: a click on Call runs nothing.
  EXPECT_EQ(eval("document.getElementById('method').value"), "\"\"");
  click("#call");
  wait("document.getElementById('call-status').textContent === 'choose a method'");
  // FS.Format: asked first; Cancel runs nothing, the second thought runs it.
  eval("document.getElementById('method').value = 'FS.Format'");
  click("#call");
  wait("document.getElementById('confirm')");
  click("#confirm-no");
  wait("!document.getElementById('confirm') && document.getElementById('call-status').textContent === 'not run'");
  // The condition is never true, so this simply runs the event loop for 300 ms. That a call does
  // not come cannot be awaited in any other way.
  vt::poll_until(&mgr, [] { return false; }, 300);  // a call on its way would arrive meanwhile
  EXPECT_EQ(calls, std::vector<std::string>());
  click("#call");
  wait("document.getElementById('confirm')");
  click("#confirm-yes");
  wait("document.querySelector('#reply[data-ok=\"1\"]')");
  // One call, not two, so the cancelled attempt left nothing behind. The space at the end precedes
  // empty params.
  EXPECT_EQ(calls, std::vector<std::string>{"FS.Format "});

  // A reply that reports failure is one, with the reason.
  calls.clear();
  eval("document.getElementById('method').value = 'Sys.Set';"
       "document.getElementById('params').value = '{\"name\":\"a b\",\"value\":\"x\"}'");
  click("#call");
  std::string reply = wait("document.querySelector('#reply[data-ok=\"0\"]') && "
                           "document.getElementById('reply').textContent");
  // The device gave only -1; the page finds the reason in the parameters it sent, where the name
  // "a b" contains a space.
  EXPECT_EQ(cloud::json_string(cloud::json_string(reply, "$"), "$.message"),
            "Sys.Set failed (result -1): the name \"a b\" holds white space")
      << reply;
  EXPECT_EQ(cloud::json_string(eval("document.getElementById('call-status').textContent"), "$"), "error");

  // Removing an entry and a file: each asked first.
  click("#config-table tr[data-entry=\"x.y\"] button:nth-of-type(2)");
  wait("document.getElementById('confirm')");
  // The list still holds just the earlier call, so nothing was sent while the question was open.
  EXPECT_EQ(calls, std::vector<std::string>{"Sys.Set {\"name\":\"a b\",\"value\":\"x\"}"});
  click("#confirm-yes");
  std::string status = wait("document.getElementById('cfg-status').className === 'error' && "
                            "document.getElementById('cfg-status').textContent");
  // The same -1 as before, but x.y has no white space, so the page names the other cause.
  EXPECT_EQ(cloud::json_string(status, "$"),
            "Sys.Set failed (result -1): the device could not write its configuration file (its log tells why)");
  click("#file-table tr[data-file=\"a.txt\"] button:nth-of-type(3)");
  wait("document.getElementById('confirm')");
  // Two so far: the refused Sys.Set and the removal of the entry. The file's removal must wait for
  // its answer.
  EXPECT_EQ(calls.size(), 2u);
  click("#confirm-yes");
  // The vector fills when the call reaches the device, which is after the click returns, so the
  // count is polled.
  EXPECT_TRUE(vt::poll_until(&mgr, [&] { return calls.size() == 3; }, 10000));
  EXPECT_EQ(calls.back(), "FS.Remove {\"filename\":\"a.txt\"}");

  // A right-to-left override in a notification's method stays inside it:
  // the params after it read left to right.
  dev->send(vt::ScriptedDevice::notification("evil\xe2\x80\xae", "{\"abc\":\"defgh\"}"));
  wait("document.getElementById('event-list').textContent.includes('defgh')");
  // Takes the second bdi of the first event line, the params, and measures the boxes of its first
  // and last characters. If the first lies further left, the text is laid out left to right;
  // comparing the text alone would not reveal a reversed display.
  std::string order = eval(
      "(() => { const b = document.querySelectorAll('#event-list div')[0].querySelectorAll('bdi')[1];"
      " const t = b.firstChild, r = document.createRange();"
      " r.setStart(t, 0); r.setEnd(t, 1); const first = r.getBoundingClientRect().left;"
      " r.setStart(t, t.length - 1); r.setEnd(t, t.length); return first < r.getBoundingClientRect().left; })()");
  EXPECT_EQ(order, "true") << eval("document.getElementById('event-list').innerHTML");

  // Log out: the badge no longer says live.
  click("#logout");
  // The login form is back, so logging out has taken effect before the badge is read.
  wait("document.getElementById('token')");
  EXPECT_EQ(eval("document.getElementById('live').className"), "\"live off\"");
  EXPECT_NE(eval("document.getElementById('live').textContent"), "\"live\"");
  EXPECT_EQ(browser->page_errors(), std::vector<std::string>());
}

// On a window 420 pixels wide, the fleet keeps one line per device and
// fits the window.
TEST_F(WebConsole, TheFleetStaysReadableOnANarrowWindow) {
  VT_REQUIRE_PROGRAM(vt::chromium_program());
  start_cloud({{"sim-with-a-long-name-0001", "p1"}, {"sim0002", "p2"}});
  vt::ScriptedDevice *dev = device("p2", [](const std::string &m, const std::string &) {
    return m == "Sys.GetInfo" ? std::string("{\"fw_version\":\"1.2.15-simulator\",\"uptime\":7200}")
                              : std::string();
  });
  ASSERT_TRUE(vt::poll_until(&mgr, [&] { return dev->open(); }, 10000));
  start_browser();
  // Set before the page is opened, so its first layout already happens at this width.
  ASSERT_FALSE(browser->send("Emulation.setDeviceMetricsOverride",
                             "{\"width\":420,\"height\":800,\"deviceScaleFactor\":1,\"mobile\":false}")
                   .empty())
      << browser->error();
  ASSERT_TRUE(browser->navigate(cloud.ep.api + "/#token=" + cloud.token)) << browser->error();
  // Waits for the long version text, because the table is at its widest only once that cell is
  // filled.
  wait("document.querySelector('#fleet tr[data-name=sim0002][data-state=online] td:nth-child(4)')"
       ".textContent === '1.2.15-simulator'");
  // Makes sure the narrow width took effect, with 20 pixels of tolerance; in a wide window the
  // checks below would prove little.
  EXPECT_EQ(eval("window.innerWidth <= 440"), "true");
  // Every row one line high, as the header's; nothing wider than the window.
  EXPECT_EQ(eval("(() => { const h = document.querySelector('#fleet thead tr').getBoundingClientRect().height;"
                 " return Array.from(document.querySelectorAll('#fleet tbody tr')).every((r) =>"
                 " r.getBoundingClientRect().height < 2 * h); })()"),
            "true");
  // A document wider than its window would need sideways scrolling.
  EXPECT_EQ(eval("document.documentElement.scrollWidth <= window.innerWidth"), "true");
  EXPECT_TRUE(browser->screenshot(artifact("console_narrow.png")));
}

}  // namespace
