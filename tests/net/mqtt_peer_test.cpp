// MQTT against real peers on loopback: our client against a mosquitto
// broker (3.1.1 and 5, with and without a login, QoS 0 and 1, messages from
// mosquitto_pub, refused logins), and the example broker against
// mosquitto_sub and mosquitto_pub.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cx.h"
#include "event_recorder.h"
#include "peers/test_certs.h"
#include "testutil.h"

namespace {

using Strings = std::vector<std::string>;

// A null pointer gives an empty string and is not handed to the std::string constructor. The
// length comes from s.len, so the text needs no terminating zero.
std::string str(cx_str s) { return s.ptr == nullptr ? "" : std::string(s.ptr, s.len); }

// Daemons live in sbin directories that a plain user's PATH may lack.
std::string program(const std::string &name) {
  for (const char *d : {"/usr/sbin/", "/usr/local/sbin/", "/sbin/"}) {
    if (access((d + name).c_str(), X_OK) == 0) return d + name;
  }
  // With no executable in those directories the bare name goes back, and finding it is left to
  // whoever starts the program.
  return name;
}

// Probes with a real TCP connection that is closed at once, so a broker that is up sees a client
// come and go without a byte.
bool port_open(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons((uint16_t) port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, (sockaddr *) &sin, sizeof(sin)) == 0;
  close(fd);
  return ok;
}

// Runs a client program to its end; its exit status, or -1 on time-out.
int run(const std::vector<std::string> &argv, const std::string &log) {
  vt::Process p;
  if (!p.start(argv, {}, log)) return -1;
  int st = p.wait(10000);
  // A program that could not be started or was ended by a signal gives -1 as well. Callers can
  // therefore read a value above 0 as the program's own report of failure.
  return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Our client's MQTT events as text, and actions hooked to them.
class MqttPeer : public vt::NetTest {
 protected:
  MqttPeer() {
    consume = false;  // the protocol handler consumes what it parses
    // Events are recorded before the test's own action runs, so an action in "then" already finds
    // the current event in mq or cmds.
    on = [this](cx_connection *c, int ev, void *data) {
      // The data of this event points to the one-byte answer to the login. It is written in
      // decimal: 0x87 becomes "open 135".
      if (ev == CX_EV_MQTT_OPEN) mq.push_back("open " + std::to_string(*(uint8_t *) data));
      if (ev == CX_EV_MQTT_MSG) {
        auto *m = (cx_mqtt_message *) data;
        // One entry per message, as in "cx/tls secret q1": topic, payload, then the QoS it was
        // delivered with.
        mq.push_back(str(m->topic) + " " + str(m->data) + " q" + std::to_string(m->qos));
      }
      if (ev == CX_EV_MQTT_CMD) cmds.push_back(((cx_mqtt_message *) data)->cmd);
      if (then) then(c, ev, data);
    };
  }
  // Compares whole entries, so the caller has to spell out topic, payload and QoS.
  bool seen(const std::string &s) const { return std::find(mq.begin(), mq.end(), s) != mq.end(); }
  bool got_cmd(int cmd) const { return std::find(cmds.begin(), cmds.end(), cmd) != cmds.end(); }

  // May be empty. It outlives the loop row that set it, while the actions set below capture locals
  // of the row by reference; each row therefore sees its connection closed before it ends.
  std::function<void(cx_connection *, int, void *)> then;
  Strings mq;
  std::vector<int> cmds;
  vt::TempDir dir;
};

// A mosquitto of our own: a high port on 127.0.0.1, anonymous logins
// allowed, user alice in a password file, nothing kept on disk, its log in
// the temporary directory.
class Mosquitto : public MqttPeer {
 protected:
  void SetUp() override {
    VT_REQUIRE_PROGRAM("mosquitto");
    VT_REQUIRE_PROGRAM("mosquitto_passwd");
    VT_REQUIRE_PROGRAM("mosquitto_pub");
    // The file must exist before the broker starts, because the configuration names it. The option
    // -c creates it, and -b takes the password from the command line.
    ASSERT_EQ(run({"mosquitto_passwd", "-c", "-b", dir.file("passwd"), "alice", "s3cret"},
                  dir.file("passwd.log")),
              0)
        << vt::read_file(dir.file("passwd.log"));
    // The port was free a moment ago; another test may take it meanwhile.
    for (int attempt = 0; attempt < 3 && !started(); attempt++) {
      // Ends and collects the process of the previous attempt before the same object starts
      // another. On the first pass no broker has been started yet.
      broker.kill(SIGKILL);  // a start that never listened
      broker.wait(5000);
      port = vt::free_port();
      std::string conf = "listener " + std::to_string(port) + " 127.0.0.1\n" +
                         "allow_anonymous true\npassword_file " + dir.file("passwd") +
                         "\npersistence false\nlog_dest stdout\nlog_type all\n";
      if (getuid() == 0) conf += "user root\n";  // else it would turn into "mosquitto"
      // Comes last because it may open a further listener section: in mosquitto's configuration
      // the certificate options belong to the listener line above them.
      conf += extra_conf();
      ASSERT_TRUE(vt::write_file(dir.file("mosquitto.conf"), conf));
      ASSERT_TRUE(broker.start({program("mosquitto"), "-c", dir.file("mosquitto.conf")}, {},
                               dir.file("mosquitto.log")));
      // Also stops when the broker exits, for instance because its port was taken, so a failed
      // attempt goes straight on to the next one.
      vt::wait_until([&] { return port_open(port) || !broker.running(); });
    }
    ASSERT_TRUE(started()) << vt::read_file(dir.file("mosquitto.log"));
  }
  // GoogleTest calls this after a SetUp that failed or skipped too, so it can run with no broker
  // started.
  void TearDown() override {
    broker.kill(SIGTERM);
    broker.wait(5000);
  }
  // The test for port > 0 comes first, so before the first attempt nothing is probed and the loop
  // in SetUp is entered. A tls_port of 0 means there is no TLS listener to wait for.
  bool started() {
    return port > 0 && broker.running() && port_open(port) &&
           (tls_port == 0 || port_open(tls_port));
  }
  // Called once per attempt in SetUp, so an override can choose fresh values each time.
  virtual std::string extra_conf() { return ""; }
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port); }

  int port = 0, tls_port = 0;
  vt::Process broker;
};

// One login to try. An empty user also keeps -u and -P off the mosquitto_pub command line, and a
// version other than 5 makes that program speak 3.1.1.
struct Login {
  uint8_t version;
  const char *user, *pass;
  bool stray_will;  // will QoS and retain set, but no will
};

// Each step waits for the broker's answer to the one before: an accepted login leads to the
// subscription, and its SUBACK to the two publications, which the broker sends back to us. A
// message published before the subscription existed would not come back.
TEST_F(Mosquitto, PublishSubscribeAndReceive) {
  const Login cases[] = {
      {0, "", "", false},
      {4, "alice", "s3cret", false},
      {5, "", "", false},
      {5, "alice", "s3cret", false},
      {4, "", "", true},
  };
  // Gives each row its own topic and client id ("cx/test/1", "cx-client-1"), so nothing from an
  // earlier row can match.
  int row = 0;
  for (const Login &tc : cases) {
    SCOPED_TRACE("version " + std::to_string(tc.version) + " user '" + tc.user + "'" +
                 (tc.stray_will ? " with will options" : ""));
    mq.clear();
    cmds.clear();
    bool v5 = tc.version == 5;
    std::string topic = "cx/test/" + std::to_string(++row);
    std::string client_id = "cx-client-" + std::to_string(row);
    cx_mqtt_opts o = {};
    o.version = tc.version;
    o.user = cx_str_s(tc.user);
    o.pass = cx_str_s(tc.pass);
    o.client_id = cx_str_s(client_id.c_str());
    o.keepalive = 30;
    o.clean = true;
    // MQTT wants both will settings to be zero when there is no will, so an accepted login shows
    // that these options alone do not spoil the CONNECT packet.
    if (tc.stray_will) o.will_qos = 1, o.will_retain = true;
    then = [&](cx_connection *c, int ev, void *data) {
      if (ev == CX_EV_MQTT_OPEN && *(uint8_t *) data == 0) {
        cx_mqtt_sub(c, cx_str_s(topic.c_str()), 1);
      } else if (ev == CX_EV_MQTT_CMD && ((cx_mqtt_message *) data)->cmd == CX_MQTT_CMD_SUBACK) {
        // A broker delivers with the lower of the published and the subscribed QoS. The
        // subscription asks for 1, so m0 comes back as q0 and m1 as q1.
        cx_mqtt_pub(c, cx_str_s(topic.c_str()), cx_str_s("m0"), 0, false);
        cx_mqtt_pub(c, cx_str_s(topic.c_str()), cx_str_s("m1"), 1, false);
      }
    };
    cx_connection *c = cx_mqtt_connect(&mgr, url().c_str(), &o, handler, this);
    ASSERT_NE(c, nullptr);
    // Taken while the connection is known to exist. The recorded events are looked up by this
    // number after the connection has closed.
    unsigned long id = c->id;
    // A close ends the wait as well, so a refused or dropped client fails at the comparison below
    // without using up the time-out.
    ASSERT_TRUE(poll_until([&] { return seen(topic + " m1 q1") || count(id, CX_EV_CLOSE); }))
        << vt::read_file(dir.file("mosquitto.log"));
    EXPECT_EQ(mq, (Strings{"open 0", topic + " m0 q0", topic + " m1 q1"}));

    // A message from another client; for MQTT 5 with a property block too
    // long for a one-byte length.
    std::vector<std::string> pub = {"mosquitto_pub", "-h", "127.0.0.1", "-p",
                                    std::to_string(port), "-t", topic, "-m", "from-peer",
                                    "-q", "1", "-V", v5 ? "mqttv5" : "mqttv311"};
    if (tc.user[0] != '\0') pub.insert(pub.end(), {"-u", tc.user, "-P", tc.pass});
    if (v5) {
      // The property takes 1 byte for its identifier, 2 + 4 for the name and 2 + 200 for the
      // value, 209 in all. One length byte reaches only to 127, so two are needed.
      pub.insert(pub.end(), {"-D", "publish", "user-property", "note", std::string(200, 'n')});
    }
    // Our client is not polled while this runs, so the forwarded message waits until the next
    // poll_until. The wait in run is limited to 10 s, well below the keepalive of 30 s.
    ASSERT_EQ(run(pub, dir.file("pub.log")), 0) << vt::read_file(dir.file("pub.log"));
    ASSERT_TRUE(poll_until([&] { return seen(topic + " from-peer q1"); }))
        << vt::read_file(dir.file("mosquitto.log"));
    // Checked only at this point because MQTT does not fix whether the PUBACK for m1 or the
    // returned m1 arrives first.
    EXPECT_TRUE(got_cmd(CX_MQTT_CMD_PUBACK));  // our QoS 1 publication was taken

    cx_mqtt_disconnect(c);
    ASSERT_TRUE(poll_until([&] { return count(id, CX_EV_CLOSE) == 1; }));
    EXPECT_EQ(first(id, CX_EV_ERROR), nullptr);
    // The three entries from above and "from-peer": neither a second delivery nor a second open
    // was recorded.
    EXPECT_EQ(mq.size(), 4u);
  }
}

// The user exists but the password is wrong. Anonymous logins are allowed, so this also shows that
// a bad login is not treated as an anonymous one.
TEST_F(Mosquitto, RefusedLoginReportsTheCodeAndCloses) {
  const struct {
    uint8_t version;
    uint8_t code;
  } cases[] = {{4, 5}, {5, 0x87}};  // not authorised, in each version's terms
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.version);
    mq.clear();
    cx_mqtt_opts o = {};
    o.version = tc.version;
    o.user = cx_str_s("alice");
    o.pass = cx_str_s("wrong");
    o.clean = true;
    cx_connection *c = cx_mqtt_connect(&mgr, url().c_str(), &o, handler, this);
    ASSERT_NE(c, nullptr);
    unsigned long id = c->id;
    ASSERT_TRUE(poll_until([&] { return count(id, CX_EV_CLOSE) == 1; }));
    // The refusal is the only entry, "open 5" for 3.1.1 and "open 135" for MQTT 5. The test sends
    // no disconnect, yet the connection has to close.
    EXPECT_EQ(mq, (Strings{"open " + std::to_string(tc.code)}));
  }
}

// A second, TLS listener with a server certificate for "localhost" made by
// the test's own CA.
class MosquittoTls : public Mosquitto {
 protected:
  void SetUp() override {
    VT_REQUIRE_PROGRAM("openssl");
    // The certificates come before the base SetUp, which calls extra_conf for their paths and
    // starts the broker that reads them.
    ASSERT_TRUE(certs.make()) << certs.log();
    Mosquitto::SetUp();
  }
  std::string extra_conf() override {
    // Stored in the member because started() probes this port and the test builds its URL from it.
    // Every attempt picks a new one.
    tls_port = vt::free_port();
    return "listener " + std::to_string(tls_port) + " 127.0.0.1\ncafile " + certs.path("ca.pem") +
           "\ncertfile " + certs.path("srv.pem") + "\nkeyfile " + certs.path("srv.key") + "\n";
  }
  vt::TestCerts certs;
};

// mqtts: the caller starts TLS on CX_EV_CONNECT and CONNECT waits for the
// handshake; a broker certificate from another CA ends in an error.
TEST_F(MosquittoTls, SecureConnection) {
  // Named strings, since the table below keeps only pointers into them.
  std::string ca = certs.path("ca.pem"), other_ca = certs.path("other_ca.pem");
  const struct {
    const char *ca;
    bool ok;
  } cases[] = {{ca.c_str(), true}, {other_ca.c_str(), false}};
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.ca);
    mq.clear();
    then = [&](cx_connection *c, int ev, void *data) {
      if (ev == CX_EV_CONNECT) {
        cx_tls_opts t = {};
        t.ca = tc.ca;
        // The URL holds an IP address while the certificate is made out to "localhost", so the
        // name to check has to be given here.
        t.srvname = cx_str_s("localhost");
        cx_tls_init(c, &t);
      } else if (ev == CX_EV_MQTT_OPEN && *(uint8_t *) data == 0) {
        cx_mqtt_sub(c, cx_str_s("cx/tls"), 1);
      } else if (ev == CX_EV_MQTT_CMD && ((cx_mqtt_message *) data)->cmd == CX_MQTT_CMD_SUBACK) {
        cx_mqtt_pub(c, cx_str_s("cx/tls"), cx_str_s("secret"), 1, false);
      }
    };
    cx_mqtt_opts o = {};
    o.user = cx_str_s("alice");
    o.pass = cx_str_s("s3cret");
    std::string url = "mqtts://127.0.0.1:" + std::to_string(tls_port);
    cx_connection *c = cx_mqtt_connect(&mgr, url.c_str(), &o, handler, this);
    ASSERT_NE(c, nullptr);
    unsigned long id = c->id;
    // The row with the wrong CA ends through the close, the good row through its returned message.
    ASSERT_TRUE(poll_until([&] { return seen("cx/tls secret q1") || count(id, CX_EV_CLOSE); }))
        << vt::read_file(dir.file("mosquitto.log"));
    if (tc.ok) {
      EXPECT_TRUE(c->is_tls);
      EXPECT_EQ(mq, (Strings{"open 0", "cx/tls secret q1"}));
      cx_mqtt_disconnect(c);
      ASSERT_TRUE(poll_until([&] { return count(id, CX_EV_CLOSE) == 1; }));
    } else {
      // No answer to a login was reported, so the attempt ended before MQTT began. The recorded
      // error tells this from a plain close.
      EXPECT_TRUE(mq.empty());
      EXPECT_NE(first(id, CX_EV_ERROR), nullptr);
    }
  }
}

// The example broker, with a login, against mosquitto's own clients and
// against our client.
class ExampleBroker : public MqttPeer {
 protected:
  void SetUp() override {
    VT_REQUIRE_PROGRAM("mosquitto_sub");
    VT_REQUIRE_PROGRAM("mosquitto_pub");
    std::string exe = std::string(VELVO_BINARY_DIR) + "/examples/mqtt_broker";
    if (!vt::file_exists(exe)) GTEST_SKIP() << "examples not built (VELVO_BUILD_PROGRAMS=OFF)";
    // Port 0 lets the system choose a free port, which is then read back from the broker's log.
    ASSERT_TRUE(broker.start({exe, "mqtt://127.0.0.1:0", "--auth", "alice:s3cret"}, {},
                             dir.file("broker.log")));
    const std::string listening = "listening on 127.0.0.1:";
    size_t at = std::string::npos;
    ASSERT_TRUE(vt::wait_until([&] {
      // broker_log() also refreshes the member log, so the search for the line end below looks at
      // the same text as this one.
      at = broker_log().find(listening);
      return (at != std::string::npos && log.find('\n', at) != std::string::npos) ||
             !broker.running();
    }));
    ASSERT_TRUE(broker.running()) << log;
    at += listening.size();
    // Everything up to the line end is the port. The wait above insists on that line end because a
    // half-written line could give "54" for 54321.
    port = log.substr(at, log.find('\n', at) - at);
  }
  void TearDown() override {
    broker.kill(SIGTERM);
    broker.wait(5000);
  }
  // The arguments shared by mosquitto_sub and mosquitto_pub; the caller appends topics, message
  // and QoS.
  std::vector<std::string> client(const char *prog, const char *version, const char *pass) {
    return {prog, "-h", "127.0.0.1", "-p", port, "-V", version, "-u", "alice", "-P", pass};
  }
  // Reads the whole file anew and keeps it in log, so a failure message that prints log shows the
  // text last searched.
  std::string broker_log() { return log = vt::read_file(dir.file("broker.log")); }

  vt::Process broker;
  // The port stays text here, as it is only put into URLs and command lines; RawMqtt converts it
  // itself.
  std::string port, log;
};

TEST_F(ExampleBroker, ForwardsToMatchingSubscribers) {
  for (const char *version : {"mqttv311", "mqttv5"}) {
    SCOPED_TRACE(version);
    std::vector<std::string> sub = client("mosquitto_sub", version, "s3cret");
    // With -v each line holds topic and payload. The subscriber leaves by itself after three
    // messages (-C 3) or after 10 seconds (-W 10).
    sub.insert(sub.end(), {"-t", "sensors/+/temp", "-t", "alarm/#", "-q", "1", "-v", "-C", "3",
                           "-W", "10"});
    vt::Process subscriber;
    std::string out = dir.file(std::string("sub-") + version + ".log");
    ASSERT_TRUE(subscriber.start(sub, {}, out));
    size_t before = broker_log().size();
    // Waits for the second of the two filters. Messages published earlier would be lost to the
    // subscriber, which would then not reach its count of three.
    ASSERT_TRUE(vt::wait_until([&] {
      return broker_log().find("subscribed to alarm/#", before) != std::string::npos;
    }))
        << log;

    struct Pub {
      const char *topic, *message, *qos, *pass;
      // Zero asks for exactly that exit status. The -1 only marks a login that must be refused,
      // for which any status above 0 will do.
      int status;
    } pubs[] = {
        {"sensors/a/temp", "21", "1", "s3cret", 0},
        {"sensors/a/humidity", "50", "0", "s3cret", 0},  // matches no filter
        {"alarm/fire/\xc3\xbc\xe2\x82\xac", "hot", "0", "s3cret", 0},  // UTF-8 passes
        {"sensors/c/temp", "stolen", "0", "wrong", -1},  // refused: never forwarded
        {"sensors/b/temp", "22", "1", "s3cret", 0},
    };
    // The publications run one after another, and a matching one comes last. A message forwarded
    // by mistake would take one of the three places and show up in the compared output.
    for (const Pub &p : pubs) {
      SCOPED_TRACE(p.topic);
      std::vector<std::string> pub = client("mosquitto_pub", version, p.pass);
      pub.insert(pub.end(), {"-t", p.topic, "-m", p.message, "-q", p.qos});
      int st = run(pub, dir.file("pub.log"));
      if (p.status == 0) {
        EXPECT_EQ(st, 0) << vt::read_file(dir.file("pub.log")) << broker_log();
      } else {
        // Above 0 and not just unequal to 0: the -1 that run gives for a time-out is no refusal.
        EXPECT_GT(st, 0) << vt::read_file(dir.file("pub.log"));
      }
    }
    int st = subscriber.wait(10000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(vt::read_file(out),
              "sensors/a/temp 21\nalarm/fire/\xc3\xbc\xe2\x82\xac hot\nsensors/b/temp 22\n");
  }
  EXPECT_NE(broker_log().find("refused"), std::string::npos);
}

// Wrong passwords are answered with 4 in version 3.1.1 and 0x86 in MQTT 5, which mq shows as "open
// 4" and "open 134".
TEST_F(ExampleBroker, AnswersPingAndRefusesBadLoginsToOurClient) {
  const struct {
    uint8_t version;
    const char *pass;
    uint8_t code;
  } cases[] = {{4, "s3cret", 0}, {5, "s3cret", 0}, {4, "wrong", 4}, {5, "wrong", 0x86}};
  std::string url = "mqtt://127.0.0.1:" + port;
  for (const auto &tc : cases) {
    SCOPED_TRACE(std::to_string(tc.version) + " " + tc.pass);
    mq.clear();
    cmds.clear();
    then = [](cx_connection *c, int ev, void *data) {
      if (ev == CX_EV_MQTT_OPEN && *(uint8_t *) data == 0) cx_mqtt_ping(c);
    };
    cx_mqtt_opts o = {};
    o.version = tc.version;
    o.user = cx_str_s("alice");
    o.pass = cx_str_s(tc.pass);
    cx_connection *c = cx_mqtt_connect(&mgr, url.c_str(), &o, handler, this);
    ASSERT_NE(c, nullptr);
    unsigned long id = c->id;
    // Only an accepted client pings and says goodbye. After a refusal the close has to come
    // without any step by the test.
    if (tc.code == 0) {
      ASSERT_TRUE(poll_until([&] { return got_cmd(CX_MQTT_CMD_PINGRESP); })) << broker_log();
      cx_mqtt_disconnect(c);
    }
    ASSERT_TRUE(poll_until([&] { return count(id, CX_EV_CLOSE) == 1; })) << broker_log();
    EXPECT_EQ(mq, (Strings{"open " + std::to_string(tc.code)}));
  }
}

// A client of the example broker on a plain socket, with packets built
// here: what a hostile or broken client may send.
class RawMqtt {
 public:
  // Connects and logs in with blocking calls. A constructor cannot use the ASSERT macros, so the
  // outcome is kept for ok(), which each test checks first.
  explicit RawMqtt(const std::string &port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons((uint16_t) std::stoi(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, (sockaddr *) &sin, sizeof(sin)) == 0;
    // Set before the first read: an answer that does not come ends as a failed read after 5
    // seconds and does not hang the test.
    timeval tv = {5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string body = str16("MQTT") + std::string("\x04\xc2\x00\x00", 4) + str16("raw") +
                       str16("alice") + str16("s3cret");
    // Stops at the first step that fails. The lengths given for the byte strings are needed
    // because they contain zero bytes, where a plain literal would end.
    ok_ = ok_ && send_packet(0x10, body) && read_packet() == std::string("\x20\x02\x00\x00", 4);
  }
  ~RawMqtt() { close(fd_); }
  bool ok() const { return ok_; }

  // MQTT's string form, a two-byte length with the high byte first and then the bytes: "a/+"
  // becomes 00 03 61 2f 2b. Zero bytes inside s are kept; the length field holds at most 65535.
  static std::string str16(const std::string &s) {
    return std::string(1, (char) (s.size() >> 8)) + (char) s.size() + s;
  }
  // Sends the body unchecked, so tests can build malformed packets with it; only the length is
  // correct by construction.
  bool send_packet(uint8_t first, const std::string &body) {
    std::string p(1, (char) first);
    size_t n = body.size();
    do {
      // Seven bits per byte, lowest first, with the top bit set while more follow: 200 is sent as
      // c8 01. The loop runs at least once, so an empty body still gets its length byte 00.
      p += (char) ((n & 0x7f) | (n > 0x7f ? 0x80 : 0));
      n >>= 7;
    } while (n > 0);
    p += body;
    // Without MSG_NOSIGNAL, sending to a broker that has already closed could end the test program
    // with SIGPIPE; this way it is a false return.
    return send(fd_, p.data(), p.size(), MSG_NOSIGNAL) == (ssize_t) p.size();
  }
  bool publish(const std::string &topic, const std::string &payload, int qos = 0) {
    // A packet id is present only above QoS 0, as MQTT demands, and it is the fixed number 1.
    std::string body = str16(topic) + (qos > 0 ? std::string("\x00\x01", 2) : "") + payload;
    return send_packet((uint8_t) (0x30 | qos << 1), body);
  }
  bool subscribe(uint16_t id, const std::vector<std::string> &filters) {
    std::string body = {(char) (id >> 8), (char) id};
    // Each filter is followed by the QoS it asks for, here 1. The broker's answer repeats 1 for a
    // filter it grants.
    for (const std::string &f : filters) body += str16(f) + '\x01';
    return send_packet(0x82, body);
  }
  // One whole packet, "" when none came in time or the broker closed.
  std::string read_packet() {
    std::string p;
    char ch;
    if (recv(fd_, &ch, 1, MSG_WAITALL) != 1) return "";
    p += ch;
    size_t n = 0;
    // At most four length bytes, MQTT's limit. The bytes c8 01 give 72 + (1 << 7) = 200.
    for (int shift = 0; shift < 28; shift += 7) {
      if (recv(fd_, &ch, 1, MSG_WAITALL) != 1) return "";
      p += ch;
      n |= (size_t) (ch & 0x7f) << shift;
      if (!(ch & 0x80)) break;
    }
    std::string body(n, '\0');
    // MSG_WAITALL gathers a body that arrives in pieces. For an empty body there is nothing to
    // read, so recv is not called.
    if (n > 0 && recv(fd_, &body[0], n, MSG_WAITALL) != (ssize_t) n) return "";
    // The header and length bytes stay in front, so tests compare the packet exactly as it was
    // sent.
    return p + body;
  }
  // True when the broker closes the connection within the time-out,
  // whatever it sends before.
  bool closed_by_broker() {
    char buf[256];
    ssize_t n;
    while ((n = recv(fd_, buf, sizeof(buf), 0)) > 0) continue;
    // Only an orderly end gives 0. A time-out or a reset makes recv return -1 and counts as not
    // closed.
    return n == 0;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST_F(ExampleBroker, ClosesClientsThatBreakTheProtocol) {
  const struct {
    const char *what;
    // The whole first byte, flags included: 0x36 is what publish() would compute for QoS 3, 0x30 |
    // 3 << 1.
    uint8_t first;
    // Strings with zero bytes carry an explicit length. Among the bad texts, c0 af is a two-byte
    // form of "/", and ed a0 80 encodes a surrogate, which UTF-8 forbids.
    std::string body;
  } cases[] = {
      {"topic name with +", 0x30, RawMqtt::str16("a/+") + "x"},
      {"topic name with #", 0x30, RawMqtt::str16("a/#") + "x"},
      {"QoS 3", 0x36, RawMqtt::str16("a/b") + std::string("\x00\x01", 2) + "x"},
      {"SUBSCRIBE without a filter", 0x82, std::string("\x00\x07", 2)},
      // Topics and filters must be well-formed UTF-8 without U+0000.
      {"topic name with a NUL", 0x30, RawMqtt::str16(std::string("a\0b", 3)) + "x"},
      {"topic name not UTF-8", 0x30, RawMqtt::str16("a/\xff") + "x"},
      {"topic name with an overlong /", 0x30, RawMqtt::str16("a\xc0\xaf" "b") + "x"},
      {"filter with a NUL", 0x82,
       std::string("\x00\x07", 2) + RawMqtt::str16(std::string("a/#\0", 4)) + '\x01'},
      {"filter not UTF-8 after a good one", 0x82,
       std::string("\x00\x07", 2) + RawMqtt::str16("a/#") + '\x01' +
           RawMqtt::str16("\xed\xa0\x80") + '\x01'},
      {"UNSUBSCRIBE of a filter not UTF-8", 0xa2,
       std::string("\x00\x07", 2) + RawMqtt::str16("\xfe")},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.what);
    // A new connection for each row, since the broker is expected to end it.
    RawMqtt c(port);
    ASSERT_TRUE(c.ok()) << broker_log();
    ASSERT_TRUE(c.send_packet(tc.first, tc.body));
    EXPECT_TRUE(c.closed_by_broker());
  }
}

// Filters match by MQTT's rules: '*' and '?' are plain characters, '#'
// and '+' in the first level do not reach '$' topics, wildcards fill
// whole levels; a client holds a bounded number of filters.
TEST_F(ExampleBroker, FiltersMatchByTopicLevels) {
  RawMqtt sub(port), pub(port);
  ASSERT_TRUE(sub.ok() && pub.ok()) << broker_log();
  ASSERT_TRUE(sub.subscribe(1, {"a/*", "q?", "#", "+/x", "s/#", "bad#", "b/#/c"}));
  // One answer code per filter in the order sent: five granted, then 0x80 for "bad#" and "b/#/c",
  // where "#" is not a whole last level. The length 09 is 2 bytes of packet id and 7 codes. Such
  // filters are refused one by one and the connection goes on.
  EXPECT_EQ(sub.read_packet(),
            std::string("\x90\x09\x00\x01\x01\x01\x01\x01\x01\x80\x80", 11));
  struct {
    const char *topic;
    bool delivered;  // by some filter
  } cases[] = {
      {"$SYS/load", false}, {"$x", false}, {"a/b", true},  // "#" takes every plain topic
  };
  for (const auto &tc : cases) {
    ASSERT_TRUE(pub.publish(tc.topic, "m"));
    // Marks the end of what the topic before it caused. If that one was not delivered, "end" is
    // the very next packet, so silence is shown without waiting for a time-out.
    ASSERT_TRUE(pub.publish("end", "sync"));  // the broker forwards in order
    std::string got = sub.read_packet();
    if (tc.delivered) {
      // The length counts 2 bytes for the topic's length, the topic and 1 byte of payload, so 6
      // for "a/b". The first byte is 0x30 because a QoS 0 message stays at QoS 0 under a QoS 1
      // subscription.
      EXPECT_EQ(got, std::string("\x30") + (char) (3 + strlen(tc.topic)) + RawMqtt::str16(tc.topic) + "m")
          << tc.topic;
      got = sub.read_packet();
    }
    EXPECT_EQ(got, std::string("\x30\x09", 2) + RawMqtt::str16("end") + "sync") << tc.topic;
  }

  // Without "#", what each filter takes alone.
  RawMqtt only(port);
  ASSERT_TRUE(only.ok());
  ASSERT_TRUE(only.subscribe(2, {"a/*", "q?", "+/x", "s/#", "end"}));
  EXPECT_EQ(only.read_packet(), std::string("\x90\x07\x00\x02\x01\x01\x01\x01\x01", 9));
  // As "*" and "?" are plain characters, "a/b" and "qq" match nothing. "+/x" takes "y/x" but
  // neither the single level "x" nor "$s/x", and "s/#" takes "s" itself as well as "s/t/u".
  for (const char *t : {"a/b", "qq", "q", "a/*", "q?", "y/x", "x", "s", "s/t/u", "$s/x"}) {
    ASSERT_TRUE(pub.publish(t, "m"));
  }
  ASSERT_TRUE(pub.publish("end", "sync"));
  std::vector<std::string> topics;
  for (;;) {
    std::string p = only.read_packet();
    // An empty result means a time-out or a close; without this check the loop would not end.
    ASSERT_FALSE(p.empty());
    // These packets are shorter than 128 bytes, so the header is 2 bytes, the topic's length
    // stands at 2 and 3 and the topic starts at 4. The casts keep a byte above 0x7f from turning
    // negative.
    std::string topic = p.substr(4, (size_t) ((uint8_t) p[2] << 8 | (uint8_t) p[3]));
    if (topic == "end") break;
    topics.push_back(topic);
  }
  EXPECT_EQ(topics, (Strings{"a/*", "q?", "y/x", "s", "s/t/u"}));

  // Past 64 filters, more are refused; subscribing again to one held is
  // no new filter.
  RawMqtt many(port);
  ASSERT_TRUE(many.ok());
  std::vector<std::string> filters;
  for (int i = 0; i < 63; i++) filters.push_back("f/" + std::to_string(i));
  // The packet now has 64 entries but only 63 different filters.
  filters.push_back("f/0");
  ASSERT_TRUE(many.subscribe(3, filters));
  std::string ack = many.read_packet();
  // The body of 2 + 64 bytes still fits a one-byte length, so the codes start at offset 4.
  ASSERT_EQ(ack.size(), 2u + 2 + 64);
  EXPECT_EQ(ack.substr(4), std::string(64, '\x01'));
  // "g/1" is the 64th filter held and is granted, "g/2" would be the 65th and gets 0x80. Had the
  // repeated "f/0" been counted, "g/1" would be refused too.
  ASSERT_TRUE(many.subscribe(4, {"g/1", "g/2"}));
  ack = many.read_packet();
  EXPECT_EQ(ack.substr(ack.size() - 2), std::string("\x01\x80", 2));
}

}  // namespace
