// The development cloud's parts on their own: SNTP answers, certificates,
// secrets, the device list, the event store, endpoints and argument words.
#include <arpa/inet.h>
#include <mbedtls/x509_crt.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "args.h"
#include "command_util.h"
#include "data_dir.h"
#include "device_list.h"
#include "event_store.h"
#include "json_util.h"
#include "net_loop.h"
#include "pki.h"
#include "progress.h"
#include "secrets.h"
#include "server.h"
#include "sntp_server.h"
#include "visible.h"
#include "testutil.h"

namespace {

using cloud::Event;

// Yields the permission bits alone, the file type being masked off. A path that cannot be read
// gives 0, so a check against 0600 or 0644 also fails when the file was never made.
mode_t mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// ---- SNTP ----

std::vector<unsigned char> request(unsigned char first_byte) {
  std::vector<unsigned char> req(48, 0);
  req[0] = first_byte;
  // Eight different non-zero bytes, a0 to a7, stand in the transmit slot at offset 40. A reply
  // that echoes them from the wrong place or in the wrong order then cannot compare equal.
  for (int i = 0; i < 8; i++) req[40 + i] = (unsigned char) (0xa0 + i);  // transmit time
  return req;
}

TEST(SntpAnswer, RefusesWhatIsNoClientRequest) {
  // Each row breaks one rule and keeps the others. The first byte holds leap (2 bits), version (3
  // bits) and mode (3 bits): 0x23 is 00 100 011, version 4 and mode 3, so the first row can fail
  // for its length alone. 0x2b is 00 101 011, a client's mode but version 5.
  struct Case {
    unsigned char first;
    size_t len;
  } cases[] = {
      {0x23, 47},  // too short
      {0x24, 48},  // mode 4: a server's packet
      {0x03, 48},  // version 0
      {0x2b, 48},  // version 5
  };
  for (const Case &c : cases) {
    std::vector<unsigned char> req = request(c.first);
    unsigned char out[48];
    EXPECT_FALSE(cloud::sntp_answer(req.data(), c.len, 0, 0, out))
        << "first byte " << (int) c.first << ", " << c.len << " bytes";
  }
}

TEST(SntpAnswer, CarriesTheTimeTheClientReadsAndEchoesItsTransmitTime) {
  std::vector<unsigned char> req = request(0x1b);  // version 3, client
  unsigned char out[48];
  // The two times differ by 250 ms, so a reply that swaps them is caught. Their fractions, a
  // quarter and a half of a second, are exact in the binary fractions SNTP carries, which lets the
  // checks below ask for equality to the millisecond.
  const int64_t rx = 1691011200250, tx = 1691011200500;
  ASSERT_TRUE(cloud::sntp_answer(req.data(), req.size(), rx, tx, out));
  EXPECT_EQ(out[0], 0x1c);  // version 3 kept, server
  EXPECT_EQ(out[1], 1);     // stratum 1
  EXPECT_EQ(memcmp(out + 12, "LOCL", 4), 0);
  EXPECT_EQ(memcmp(out + 24, req.data() + 40, 8), 0);  // originate
  EXPECT_EQ(cx_sntp_parse(out, sizeof(out)), tx);      // the library's own client
  // cx_sntp_parse() reads the transmit slot at offset 40. To check the receive time with the same
  // parser, its 8 bytes at offset 32 are copied over that slot in a second packet.
  unsigned char rx_copy[48];
  memcpy(rx_copy, out, 48);
  memcpy(rx_copy + 40, out + 32, 8);  // the receive time in the transmit slot
  EXPECT_EQ(cx_sntp_parse(rx_copy, sizeof(rx_copy)), rx);
}

// Holds the answer for ask_time(). The value -1 means that none has come yet; the wait there ends
// once ms is 0 or more.
struct SntpResult {
  int64_t ms = -1;
};

// Runs inside the manager's poll. fn_data is the SntpResult that ask_time() gave to
// cx_sntp_connect(); events other than the time are ignored.
void sntp_client(cx_connection *, int ev, void *ev_data, void *fn_data) {
  if (ev == CX_EV_SNTP_TIME)
    static_cast<SntpResult *>(fn_data)->ms = *static_cast<int64_t *>(ev_data);
}

// Asks the server on the given loopback port and returns its time in milliseconds, or -1 when the
// connection could not be made or no answer came within 3 seconds. The caller's server must run on
// the same manager, since the polling here drives both ends.
int64_t ask_time(cx_mgr *mgr, uint16_t port) {
  SntpResult r;
  std::string url = "udp://127.0.0.1:" + std::to_string(port);
  cx_connection *c = cx_sntp_connect(mgr, url.c_str(), sntp_client, &r);
  if (c == nullptr) return -1;
  vt::poll_until(
      mgr, [&] { return r.ms >= 0; }, 3000);
  // The connection was given the address of r, which lives on this stack frame. It is marked
  // closing and the manager polled once more before r goes away.
  c->is_closing = 1;
  cx_mgr_poll(mgr, 0);
  return r.ms;
}

TEST(SntpServer, AnswersTheLibraryClientAlsoAfterAnEmptyDatagram) {
  cx_mgr mgr;
  cx_mgr_init(&mgr);
  cloud::SntpServer server;
  // Port 0 lets the system choose a free port, so the number has to be read back with port()
  // before a client can be pointed at it.
  ASSERT_TRUE(server.start(&mgr, "127.0.0.1", 0));
  uint16_t port = server.port();
  int64_t before = (int64_t) cx_millis();
  int64_t t = ask_time(&mgr, port);
  // Client and server read the clock of the same machine. The second of slack on either side
  // allows for rounding and for the clock being stepped during the test.
  EXPECT_GE(t, before - 1000);
  EXPECT_LE(t, (int64_t) cx_millis() + 1000);

  // An empty datagram leaves the server's port open.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, "", 0, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
  close(fd);
  // Up to 200 ms of polling lets the empty datagram arrive and be handled. check() is called after
  // every poll, as part of the server's loop, and the port must still be the same afterwards.
  for (int i = 0; i < 20; i++) {
    cx_mgr_poll(&mgr, 10);
    server.check();
  }
  EXPECT_EQ(server.port(), port);
  EXPECT_GT(ask_time(&mgr, port), 0);
  // Two questions were asked, one before and one after the empty datagram, so at least two answers
  // must be counted.
  EXPECT_GE(server.answered(), 2u);
  cx_mgr_free(&mgr);
}

// ---- Certificates ----

uint32_t verify(const std::string &dir, const char *name) {
  mbedtls_x509_crt ca, srv;
  mbedtls_x509_crt_init(&ca);
  mbedtls_x509_crt_init(&srv);
  // Starts with every bit set, so that a certificate file which is missing or cannot be parsed is
  // reported as a failure and not as 0, which means verified.
  uint32_t flags = 0xffffffff;
  if (mbedtls_x509_crt_parse_file(&ca, (dir + "/ca.pem").c_str()) == 0 &&
      mbedtls_x509_crt_parse_file(&srv, (dir + "/server.pem").c_str()) == 0) {
    mbedtls_x509_crt_verify(&srv, &ca, nullptr, name, &flags, nullptr, nullptr);
  }
  mbedtls_x509_crt_free(&srv);
  mbedtls_x509_crt_free(&ca);
  return flags;
}

TEST(Pki, MakesACaAndAServerCertificateForItsNames) {
  vt::TempDir dir;
  std::string note, err;
  ASSERT_TRUE(
      cloud::ensure_pki(dir.path(), cloud::server_names({"dev.example", "10.1.2.3"}), &note, &err))
      << err;
  EXPECT_NE(note.find("created a development CA"), std::string::npos) << note;
  EXPECT_EQ(mode_of(dir.file("ca.key")), 0600u);
  EXPECT_EQ(mode_of(dir.file("server.key")), 0600u);
  EXPECT_EQ(mode_of(dir.file("ca.pem")), 0644u);
  // Verified the way a device verifies: chain and host name.
  for (const char *name : {"localhost", "127.0.0.1", "dev.example", "10.1.2.3"}) {
    EXPECT_EQ(verify(dir.path(), name), 0u) << name;
  }
  // Equality with this single flag says more than "not 0": the chain to the CA still holds and the
  // name is the one thing that fails.
  EXPECT_EQ(verify(dir.path(), "other.example"), (uint32_t) MBEDTLS_X509_BADCERT_CN_MISMATCH);
}

TEST(Pki, OpensslAcceptsTheChainForNameAndAddress) {
  VT_REQUIRE_PROGRAM("openssl");
  vt::TempDir dir;
  std::string note, err;
  // With no extra names the certificate carries the built-in ones. A name and an address are
  // separate kinds of entry in a certificate, which is why openssl is asked once with
  // -verify_hostname and once with -verify_ip.
  ASSERT_TRUE(cloud::ensure_pki(dir.path(), cloud::server_names({}), &note, &err)) << err;
  std::string base = "openssl verify -CAfile " + dir.file("ca.pem") + " -purpose sslserver ";
  EXPECT_EQ(
      system(
          (base + "-verify_hostname localhost " + dir.file("server.pem") + " >/dev/null").c_str()),
      0);
  EXPECT_EQ(
      system((base + "-verify_ip 127.0.0.1 " + dir.file("server.pem") + " >/dev/null").c_str()), 0);
  // The counterpart of the two checks above: without it, an openssl that ignored the name options
  // would let the test pass.
  EXPECT_NE(
      system((base + "-verify_hostname elsewhere " + dir.file("server.pem") + " >/dev/null 2>&1")
                 .c_str()),
      0);
}

// The steps build on one another in a single directory: each call of ensure_pki() finds what the
// step before left there, so their order matters. ca and srv hold the file texts that later steps
// compare with.
TEST(Pki, KeepsWhatIsValidAndRenewsWhatIsNot) {
  vt::TempDir dir;
  std::string note, err;
  auto names = cloud::server_names({});
  ASSERT_TRUE(cloud::ensure_pki(dir.path(), names, &note, &err)) << err;
  std::string ca = vt::read_file(dir.file("ca.pem")), srv = vt::read_file(dir.file("server.pem"));

  ASSERT_TRUE(cloud::ensure_pki(dir.path(), names, &note, &err));
  // The same string was passed to the first call, so this also shows that a call with nothing to
  // do leaves the note empty and not with its earlier text.
  EXPECT_EQ(note, "");
  EXPECT_EQ(vt::read_file(dir.file("server.pem")), srv);

  // Other names: a new server certificate from the same CA.
  ASSERT_TRUE(cloud::ensure_pki(dir.path(), cloud::server_names({"box.lan"}), &note, &err));
  EXPECT_EQ(vt::read_file(dir.file("ca.pem")), ca);
  EXPECT_NE(vt::read_file(dir.file("server.pem")), srv);
  EXPECT_EQ(verify(dir.path(), "box.lan"), 0u);

  // A lost key: the pair is made again.
  srv = vt::read_file(dir.file("server.pem"));
  ASSERT_EQ(unlink(dir.file("server.key").c_str()), 0);
  ASSERT_TRUE(cloud::ensure_pki(dir.path(), cloud::server_names({"box.lan"}), &note, &err));
  EXPECT_NE(vt::read_file(dir.file("server.pem")), srv);
  EXPECT_EQ(vt::read_file(dir.file("ca.pem")), ca);
  EXPECT_EQ(verify(dir.path(), "localhost"), 0u);

  // A broken CA: a new CA, and a server certificate that chains to it.
  ASSERT_TRUE(vt::write_file(dir.file("ca.pem"), "garbage"));
  ASSERT_TRUE(cloud::ensure_pki(dir.path(), cloud::server_names({"box.lan"}), &note, &err));
  EXPECT_NE(vt::read_file(dir.file("ca.pem")), ca);
  EXPECT_EQ(verify(dir.path(), "localhost"), 0u);
}

TEST(Pki, SubjectAltNameEncoding) {
  std::string der = cloud::subject_alt_name_der({"localhost", "10.0.0.1"});
  std::string want = std::string("\x30\x1b", 2) + "\x82\x09localhost" +
                     std::string("\x87\x04\x0a\x00\x00\x01", 6) +
                     "\x82\x08"
                     "10.0.0.1";
  EXPECT_EQ(der, want);
  // Past 127 bytes the length takes its long form.
  std::string long_name(150, 'a');
  der = cloud::subject_alt_name_der({long_name});
  // Makes sure there are enough bytes for the two substr() calls, the second of which starts at 3.
  ASSERT_GE(der.size(), 6u);
  // 0x81 says that one length byte follows. Inside, the 150 letters take 0x96, and with the tag
  // and two length bytes before them the sequence holds 153 = 0x99 bytes.
  EXPECT_EQ(der.substr(0, 3), std::string("\x30\x81\x99", 3));  // 3 + 150 bytes
  EXPECT_EQ(der.substr(3, 3), std::string("\x82\x81\x96", 3));
}

// ---- Secrets ----

TEST(Secrets, StoredPasswordsCheckOnlyTheRightPassword) {
  std::string a = cloud::hash_password("s3cret"), b = cloud::hash_password("s3cret");
  // 14 is the length of the scheme name with its '$', so the comparison covers the prefix exactly.
  ASSERT_EQ(a.compare(0, 14, "pbkdf2-sha256$"), 0) << a;
  EXPECT_NE(a, b);  // salted
  EXPECT_EQ(a.find("s3cret"), std::string::npos);
  EXPECT_TRUE(cloud::check_password("s3cret", a));
  EXPECT_TRUE(cloud::check_password("s3cret", b));
  for (const char *wrong : {"s3cre", "s3cret ", "S3cret", ""}) {
    EXPECT_FALSE(cloud::check_password(wrong, a)) << wrong;
  }
  // Damages a good entry in one place at a time: another scheme name, the last character missing,
  // one character too many, the first field after the scheme replaced by 0, and no entry at all.
  // The right password is offered each time, so a refusal comes from the entry.
  std::string tail = a.substr(a.find('$'));
  for (std::string bad :
       {"pbkdf2-sha1" + tail, a.substr(0, a.size() - 1), a + "0",
        std::string("pbkdf2-sha256$0") + a.substr(a.find('$', 14)), std::string("")}) {
    EXPECT_FALSE(cloud::check_password("s3cret", bad)) << bad;
  }
}

TEST(Secrets, TokensAndComparison) {
  // 32 counts random bytes, not characters: each byte becomes two lowercase hex digits, hence the
  // 64 below.
  std::string t1 = cloud::random_hex(32), t2 = cloud::random_hex(32);
  EXPECT_EQ(t1.size(), 64u);
  EXPECT_EQ(t1.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(t1, t2);
  EXPECT_TRUE(cloud::secret_equal(t1, t1));
  EXPECT_FALSE(cloud::secret_equal(t1, t2));
  // A token without its last digit agrees in every character it has, so the lengths must count as
  // well.
  EXPECT_FALSE(cloud::secret_equal(t1, t1.substr(0, 63)));
  EXPECT_FALSE(cloud::secret_equal("", t1));
}

// The server and the command line take the operator token the same way:
// the environment first, else the token file without its line end.
TEST(Secrets, OperatorTokenIsMadeOnceAndReadAlikeByServerAndClient) {
  vt::TempDir dir;
  // A token set in the environment of whoever runs the tests would win over the file and hide what
  // is checked here.
  unsetenv("VELVO_CLOUD_TOKEN");
  EXPECT_EQ(cloud::operator_token_of(dir.path()), "");
  EXPECT_EQ(cloud::operator_token_of(""), "");  // no directory: no file is read

  std::string token, again, err;
  bool created = false;
  ASSERT_TRUE(cloud::operator_token(dir.path(), &token, &created, &err)) << err;
  // operator_token() makes the file and operator_token_of() merely reads it: created is true here
  // although operator_token_of() was already called on this directory.
  EXPECT_TRUE(created);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(mode_of(dir.file("operator.token")), 0600u);
  ASSERT_TRUE(cloud::operator_token(dir.path(), &again, &created, &err)) << err;
  EXPECT_FALSE(created);
  EXPECT_EQ(again, token);
  EXPECT_EQ(cloud::operator_token_of(dir.path()), token);

  // The space before the line end goes too, so a token edited by hand may not rely on trailing
  // blanks.
  ASSERT_TRUE(vt::write_file(dir.file("operator.token"), "hand-written \r\n"));
  ASSERT_TRUE(cloud::operator_token(dir.path(), &token, &created, &err)) << err;
  EXPECT_EQ(token, "hand-written");
  EXPECT_EQ(cloud::operator_token_of(dir.path()), token);

  // The file still holds the hand-written token, so both functions are seen to prefer the
  // environment. The variable is unset at the end because it would stay set for later tests in the
  // same process.
  setenv("VELVO_CLOUD_TOKEN", "from-env", 1);
  ASSERT_TRUE(cloud::operator_token(dir.path(), &token, &created, &err)) << err;
  EXPECT_EQ(token, "from-env");
  EXPECT_EQ(cloud::operator_token_of(dir.path()), "from-env");
  unsetenv("VELVO_CLOUD_TOKEN");
}

// ---- Device list ----

TEST(DeviceList, AddsAuthenticatesAndRemovesDevices) {
  vt::TempDir dir;
  cloud::DeviceList list(dir.file("devices"));
  std::string err;
  ASSERT_TRUE(list.add("dev1", "pass-one", &err)) << err;
  ASSERT_TRUE(list.add("dev2", "pass-two", &err)) << err;
  EXPECT_EQ(mode_of(dir.file("devices")), 0600u);
  EXPECT_EQ(vt::read_file(dir.file("devices")).find("pass-one"), std::string::npos);
  // authenticate() takes no device name: the password alone selects the device, and an empty
  // string means that none matched. That is why add() must refuse a password that another device
  // already has.
  EXPECT_EQ(list.authenticate("pass-two"), "dev2");
  EXPECT_EQ(list.authenticate("pass-three"), "");

  // Rows for a bad password use the free name dev3, and rows for a bad name use a password no
  // device has, so each refusal has one possible reason. err is reused between calls and must be
  // written anew by each of them.
  struct Refused {
    const char *name, *password, *why;
  } refused[] = {
      {"dev1", "other", "exists already"},
      {"dev3", "pass-one", "another device has this password"},
      {"bad name", "p", "bad device name"},
      {"", "p", "bad device name"},
      {"dev/3", "p", "bad device name"},
      {".", "p", "bad device name"},
      {"..", "p", "bad device name"},
      {".hidden", "p", "bad device name"},
      {"-rf", "p", "bad device name"},
      {"dev3", "two words", "bad password"},
      {"dev3", "", "bad password"},
  };
  for (const Refused &r : refused) {
    EXPECT_FALSE(list.add(r.name, r.password, &err)) << r.name;
    EXPECT_NE(err.find(r.why), std::string::npos) << r.name << ": " << err;
  }

  // Another writer (the add-device command) changes the file.
  cloud::DeviceList other(dir.file("devices"));
  // other was never told to load, yet it can remove dev1, which list wrote. Changes therefore
  // build on what the file holds. list keeps its own copy and learns of the new state through
  // refresh().
  ASSERT_TRUE(other.add("dev3", "pass-three", &err)) << err;
  ASSERT_TRUE(other.remove("dev1", &err)) << err;
  list.refresh();
  EXPECT_EQ(list.authenticate("pass-three"), "dev3");
  EXPECT_EQ(list.authenticate("pass-one"), "");
  // Removing a device that is already gone is reported as a failure.
  EXPECT_FALSE(other.remove("dev1", &err));
}

TEST(DeviceList, KeepsKeyedHashesUnderItsOwnKey) {
  vt::TempDir dir;
  cloud::DeviceList list(dir.file("devices"));
  std::string err;
  ASSERT_TRUE(list.add("dev1", "pass-one", &err)) << err;
  // The key lies beside the list, under the list's file name with .key added. The two belong
  // together: the hashes cannot be matched with another key.
  EXPECT_EQ(mode_of(dir.file("devices.key")), 0600u);
  std::string text = vt::read_file(dir.file("devices"));
  EXPECT_NE(text.find("dev1 hmac-sha256$"), std::string::npos) << text;
  // Another cloud's key gives other hashes: the list holds nothing that
  // works without its key.
  vt::TempDir other;
  cloud::DeviceList list2(other.file("devices"));
  // Same device name and same password as in the first list, so the key is what makes the two
  // files differ.
  ASSERT_TRUE(list2.add("dev1", "pass-one", &err)) << err;
  EXPECT_NE(vt::read_file(other.file("devices")), text);
  // The key is made once and kept.
  std::string key = vt::read_file(dir.file("devices.key"));
  ASSERT_TRUE(list.add("dev2", "pass-two", &err)) << err;
  EXPECT_EQ(vt::read_file(dir.file("devices.key")), key);
  EXPECT_EQ(list.authenticate("pass-one"), "dev1");

  // Many at once, all or none.
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 300; i++) many.push_back({"fleet" + std::to_string(i), "p" + std::to_string(i)});
  ASSERT_TRUE(list.add(many, &err)) << err;
  cloud::DeviceList reread(dir.file("devices"));
  ASSERT_TRUE(reread.load(&err));
  EXPECT_EQ(reread.authenticate("p299"), "fleet299");
  // dev1 and dev2 from above and the 300 of the fleet. A second object reads them from the file,
  // so this counts what was stored and not what list has in memory.
  EXPECT_EQ(reread.entries().size(), 302u);
  // x1 would be accepted on its own. It is refused together with x2, and contains() below shows
  // that the first half of the batch was not kept.
  EXPECT_FALSE(list.add({{"x1", "q1"}, {"x2", "p5"}}, &err));  // p5 is fleet5's
  EXPECT_NE(err.find("another device has this password"), std::string::npos) << err;
  EXPECT_FALSE(list.contains("x1"));
}

TEST(DeviceList, OlderSlowEntriesWorkAndTurnKeyedOnceSeen) {
  vt::TempDir dir;
  // Builds a list by hand in the older form, with PBKDF2 entries and a comment line. A list in
  // this form must still load.
  ASSERT_TRUE(vt::write_file(dir.file("devices"),
                             "# old list\nold1 " + cloud::hash_password("pass-one") + "\nold2 " +
                                 cloud::hash_password("pass-two") + "\n"));
  cloud::DeviceList list(dir.file("devices"));
  std::string err;
  ASSERT_TRUE(list.load(&err)) << err;
  bool slow = false;
  // slow reports whether the match came from a PBKDF2 entry. A caller can use it to decide when to
  // call upgrade(), which needs the plain password and so can work only while that is at hand.
  EXPECT_EQ(list.authenticate("pass-two", &slow), "old2");
  EXPECT_TRUE(slow);
  EXPECT_EQ(list.authenticate("pass-three", &slow), "");
  // The call before left slow true, so authenticate() must also write it when no device matches.
  EXPECT_FALSE(slow);
  // Rewrites the entry of old2 alone; old1 keeps its PBKDF2 hash until its own password is seen.
  ASSERT_TRUE(list.upgrade("old2", "pass-two", &err)) << err;
  std::string text = vt::read_file(dir.file("devices"));
  EXPECT_NE(text.find("old2 hmac-sha256$"), std::string::npos) << text;
  EXPECT_NE(text.find("old1 pbkdf2-sha256$"), std::string::npos) << text;
  list.refresh();
  EXPECT_EQ(list.authenticate("pass-two", &slow), "old2");
  EXPECT_FALSE(slow);
  EXPECT_EQ(list.authenticate("pass-one", &slow), "old1");
  EXPECT_TRUE(slow);
  // A wrong password changes nothing.
  ASSERT_TRUE(list.upgrade("old1", "pass-two", &err)) << err;
  EXPECT_NE(vt::read_file(dir.file("devices")).find("old1 pbkdf2-sha256$"), std::string::npos);
}

// ---- Events ----

TEST(EventStore, QueriesByStartDeviceAndMethod) {
  cloud::EventStore store("");
  store.add(Event::kOnline, "a");
  store.add(Event::kNotification, "a", "State.Set", "{\"x\":1}");
  store.add(Event::kNotification, "b", "DB.NewData", "true");
  store.add(Event::kNotification, "a", "DB.NewData", "");
  store.add(Event::kOffline, "a");
  EXPECT_EQ(store.next_seq(), 6u);
  // The five events above get the numbers 1 to 5 in the order they were added. since is inclusive
  // (3 gives 3, 4, 5), max keeps the oldest matches (2 gives 1, 2), and a start past the newest
  // event gives an empty list. An empty device or method does not filter.
  struct Case {
    uint64_t since;
    const char *device, *method;
    size_t max;
    std::vector<uint64_t> seqs;
  } cases[] = {
      {1, "", "", 100, {1, 2, 3, 4, 5}},
      {3, "", "", 100, {3, 4, 5}},
      {1, "a", "", 100, {1, 2, 4, 5}},
      {1, "", "DB.*", 100, {3, 4}},
      {1, "a", "DB.NewData", 100, {4}},
      {1, "", "#", 100, {2, 3, 4}},  // a method glob never matches links
      {1, "", "", 2, {1, 2}},
      {6, "", "", 100, {}},
  };
  for (const Case &c : cases) {
    std::vector<uint64_t> got;
    for (const Event *e : store.query(c.since, c.device, c.method, c.max)) got.push_back(e->seq);
    EXPECT_EQ(got, c.seqs) << c.since << " " << c.device << " " << c.method;
  }
  EXPECT_EQ(store.query(4, "", "", 1)[0]->params, "null");  // params absent
}

TEST(EventStore, KeepsTheLatestAndLogsEveryEvent) {
  vt::TempDir dir;
  // Room for 3 events in memory and a log limit of 200 bytes. Both are small so that five events
  // overrun them.
  cloud::EventStore store(dir.file("events.log"), 3, 200);
  int heard = 0;
  store.set_listener([&](const Event &) { heard++; });
  for (int i = 0; i < 5; i++) store.add(Event::kNotification, "d", "M", std::to_string(i));
  // The listener hears every event as it is added, including the two that memory no longer holds
  // afterwards.
  EXPECT_EQ(heard, 5);
  std::vector<uint64_t> kept;
  for (const Event *e : store.query(1, "", "", 10)) kept.push_back(e->seq);
  EXPECT_EQ(kept, (std::vector<uint64_t>{3, 4, 5}));

  // A line takes about 90 bytes, so five of them pass the limit of 200 and are spread over the
  // current and the rotated file. The two texts are joined before the search.
  std::string log =
      vt::read_file(dir.file("events.log")) + vt::read_file(dir.file("events.log.old"));
  EXPECT_NE(vt::read_file(dir.file("events.log.old")), "") << "the log rotates past its limit";
  for (int i = 1; i <= 5; i++) {
    // The comma closes the number, so that a search for 1 could not be met by a number such as 10.
    EXPECT_NE(log.find("{\"seq\":" + std::to_string(i) + ","), std::string::npos) << i;
  }
  const Event *e = store.query(5, "", "", 1)[0];
  // tarn_print_dynamic_buf allocates and grows the string behind this pointer, so it must start as
  // null and be freed by the caller.
  char *text = nullptr;
  cloud::print_event(tarn_print_dynamic_buf, &text, *e);
  EXPECT_EQ(std::string(text), "{\"seq\":5,\"time\":" + std::to_string(e->time_ms) +
                                   ",\"device\":\"d\",\"event\":\"notification\",\"method\":\"M\","
                                   "\"params\":4}");
  free(text);
}

// A cloud started again on its data directory lists the events its log
// holds (the rotated part too), and numbers on from them.
TEST(EventStore, KeepsTheLoggedEventsAcrossARestart) {
  vt::TempDir dir;
  // Longer than the store keeps, so the event below is cut. The test thereby also covers whether
  // the cut mark survives the log.
  std::string cut(cloud::EventStore::kMaxParams + 100, 'x');
  std::vector<std::string> before;
  {
    // The inner block ends this store before another one opens the same log. The pointers from
    // query() refer to events of the store, so their printed text is copied into before while it
    // still exists.
    cloud::EventStore store(dir.file("events.log"), 100, 300);
    store.add(Event::kOnline, "a");
    store.add(Event::kNotification, "a", "State.Set", "{\"x\":[1,\"\\u202e\"]}");
    store.add(Event::kNotification, "b", "Big", "\"" + cut + "\"");
    store.add(Event::kOffline, "a");
    for (const Event *e : store.query(1, "", "", 100)) {
      char *text = nullptr;
      cloud::print_event(tarn_print_dynamic_buf, &text, *e);
      before.push_back(text);
      free(text);
    }
  }
  ASSERT_NE(vt::read_file(dir.file("events.log.old")), "") << "the test needs a rotated log";
  cloud::EventStore again(dir.file("events.log"), 100, 300);
  std::vector<std::string> after;
  for (const Event *e : again.query(1, "", "", 100)) {
    char *text = nullptr;
    cloud::print_event(tarn_print_dynamic_buf, &text, *e);
    after.push_back(text);
    free(text);
  }
  // The printed form holds number, time, device, event, method and params as well as the cut mark,
  // so comparing it covers all of them at once.
  EXPECT_EQ(after, before);
  EXPECT_EQ(again.next_seq(), 5u);
  EXPECT_EQ(again.add(Event::kOnline, "a"), 5u);
  // Capacity holds for what was logged: the newest stay.
  cloud::EventStore small(dir.file("events.log"), 2, 300);
  ASSERT_EQ(small.query(1, "", "", 100).size(), 2u);
  EXPECT_EQ(small.query(1, "", "", 100)[0]->seq, 4u);
}

// Memory for events is bounded by bytes as well as by count: a flood of
// large notifications keeps the newest ones, each cut and marked so.
TEST(EventStore, BoundedByBytesAndCutsLargeParams) {
  const size_t bound = 1024 * 1024, big = 1000 * 1000;
  // 201 events stay far below the limit of 10000, so whatever is dropped here is dropped by the
  // byte bound.
  cloud::EventStore store("", 10000, 1 << 20, bound);
  std::string params = "[\"" + std::string(big, 'p') + "\"]";
  for (int i = 0; i < 200; i++) store.add(Event::kNotification, "d", "M", params);
  store.add(Event::kNotification, "d", "Small", "7");
  std::vector<const Event *> kept = store.query(1, "", "", 10000);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back()->seq, 201u);  // the newest stay
  EXPECT_EQ(kept.back()->params, "7");
  EXPECT_EQ(kept.back()->cut_from, 0u);
  size_t bytes = 0;
  for (const Event *e : kept) bytes += e->params.size();
  EXPECT_LE(bytes, bound);
  // Uncut, one event of 1000004 bytes nearly fills the bound of 1048576, which would leave two
  // entries at most: one large and the small last one. More than two proves that the params were
  // cut before they were kept.
  EXPECT_GT(kept.size(), 2u);  // cut, more than one fits
  const Event *e = kept.front();
  // cut_from holds the length before the cut, here 1000004. It is 0 for an event kept whole, as
  // seen above.
  EXPECT_EQ(e->cut_from, params.size());
  EXPECT_EQ(e->params, params.substr(0, cloud::EventStore::kMaxParams));
  // Printed, a cut event is valid JSON that says so.
  char *text = nullptr;
  cloud::print_event(tarn_print_dynamic_buf, &text, *e);
  ASSERT_NE(text, nullptr);
  std::string printed = text;
  free(text);
  EXPECT_GT(tarn(printed.data(), (int) printed.size(), nullptr, nullptr), 0);
  EXPECT_NE(printed.find(",\"cut\":true,\"size\":" + std::to_string(params.size()) + "}"),
            std::string::npos);

  // A cut never splits a character of several bytes.
  std::string wide;
  while (wide.size() < cloud::EventStore::kMaxParams + 10) wide += "\xc3\xa9";
  store.add(Event::kNotification, "d", "M", "\"" + wide + "\"");
  // 201 events came before, so this one has number 202.
  const std::string &kept_wide = store.query(202, "", "", 1)[0]->params;
  // The quote takes one byte and each character two, so whole characters give 1 + 2n, an odd size.
  // An even size would mean half a character at the end.
  EXPECT_EQ(kept_wide.size() % 2, 1u);  // the quote and whole characters
}

// ---- Endpoints, arguments, progress bar ----

TEST(Endpoints, RoundTripAndMissingKeys) {
  cloud::Endpoints ep{"http://127.0.0.1:1", "wss://localhost:2/api/v2/rpc", "udp://127.0.0.1:3",
                      "/d/ca.pem"};
  cloud::Endpoints back;
  ASSERT_TRUE(cloud::parse_endpoints(cloud::format_endpoints(ep), &back));
  EXPECT_EQ(back.api, ep.api);
  EXPECT_EQ(back.device, ep.device);
  EXPECT_EQ(back.sntp, ep.sntp);
  EXPECT_EQ(back.ca, ep.ca);
  // Three of the four keys are there and ca is missing. A partial text must be refused, as a
  // caller would otherwise go on with an incomplete set of endpoints.
  EXPECT_FALSE(cloud::parse_endpoints("api http://x\ndevice wss://y\nsntp udp://z\n", &back));
}

TEST(Args, OptionsValuesAndPositionalWords) {
  const std::string kAfter = " (a word that starts with '-' goes after --)";
  // A lone "-" counts as a plain word, while "-5" is taken for an option unless "--" comes first.
  // An option with a value accepts both "--count 3" and "--count=4"; a flag accepts no value, so
  // "--json=1" is unknown. --data-dir and --token-file are accepted although the constructor below
  // is not given them.
  struct Case {
    std::vector<std::string> words;
    std::string error;
    std::vector<std::string> pos;
    std::string count;
    bool json;
  } cases[] = {
      {{"dev", "--count", "3", "x"}, "", {"dev", "x"}, "3", false},
      {{"--count=4", "--json", "dev"}, "", {"dev"}, "4", true},
      {{"--", "--count", "5"}, "", {"--count", "5"}, "", false},
      {{"-", "{\"a\":1}"}, "", {"-", "{\"a\":1}"}, "", false},
      {{"--", "-h", "-5"}, "", {"-h", "-5"}, "", false},
      {{"--data-dir", "d", "--token-file=t", "x"}, "", {"x"}, "", false},  // global options
      {{"--count"}, "--count needs a value", {}, "", false},
      {{"--colour", "red"}, "unknown option --colour" + kAfter, {}, "", false},
      {{"--json=1"}, "unknown option --json=1" + kAfter, {}, "", false},
      {{"dev", "-h"}, "unknown option -h" + kAfter, {}, "", false},
      {{"dev", "-5"}, "unknown option -5" + kAfter, {}, "", false},
  };
  for (const Case &c : cases) {
    std::vector<char *> argv = {const_cast<char *>("cmd")};
    for (const std::string &w : c.words) argv.push_back(const_cast<char *>(w.c_str()));
    // Parsing starts at index 1, after the command word. The first list names the options that
    // take a value, the second the flags. The argument words point into c.words, which outlives a.
    cloud::Args a((int) argv.size(), argv.data(), 1, {"--count"}, {"--json"});
    EXPECT_EQ(a.error(), c.error) << c.words[0];
    // After an error the other results are not looked at, so those columns mean nothing in the
    // error rows.
    if (!c.error.empty()) continue;
    EXPECT_EQ(a.positional(), c.pos) << c.words[0];
    EXPECT_EQ(a.get("--count"), c.count) << c.words[0];
    EXPECT_EQ(a.has("--json"), c.json) << c.words[0];
  }
  std::vector<char *> argv = {const_cast<char *>("cmd"), const_cast<char *>("--count"),
                              const_cast<char *>("0")};
  cloud::Args a(3, argv.data(), 1, {"--count"}, {});
  long n = 0;
  // 0 is a whole number but lies below the range of 1 to 10. The constructor had no reason to
  // complain, so the error appears only with this call: error() has to be read again after
  // number().
  EXPECT_FALSE(a.number("--count", 7, 1, 10, &n));
  EXPECT_EQ(a.error(), "--count takes a whole number from 1 to 10");
}

TEST(JsonUtil, ElementsOfAnArrayInOnePass) {
  // Elements come back as their raw JSON text without the blanks around them. Commas and brackets
  // inside a string or a nested value do not split, as "x,]" shows. A missing path and a value
  // that is no array give the same empty list as an empty array, so a caller cannot tell these
  // apart.
  const struct {
    const char *json, *path;
    std::vector<std::string> elements;
  } cases[] = {
      {"{\"a\":[1, {\"b\":[2,3]} ,\"x,]\",[],null]}", "$.a", {"1", "{\"b\":[2,3]}", "\"x,]\"", "[]", "null"}},
      {"[]", "$", {}},
      {"[[1],[2]]", "$", {"[1]", "[2]"}},
      {"{\"a\":{}}", "$.a", {}},  // no array
      {"{\"a\":1}", "$.b", {}},
  };
  for (const auto &c : cases) EXPECT_EQ(cloud::json_elements(c.json, c.path), c.elements) << c.json;
}

// Device text reaches the operator's terminal with its control
// characters shown, never sent.
TEST(Visible, ControlCharactersFromDevicesAreShownNotSent) {
  const struct {
    std::string in, text, json;
  } cases[] = {
      {"plain \"text\" é", "plain \"text\" é", "plain \"text\" é"},
      {"red\x1b[31m!", "red\\x1b[31m!", "red\\u001b[31m!"},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd", "a\\u000ab\\u0009c\\u000dd"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f", "nul\\u0000del\\u007f"},
      {"csi\xc2\x9b" "2J", "csi\\u009b2J", "csi\\u009b2J"},  // C1 control in UTF-8
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp", "\xc2\xa0nbsp"},
      // Bidirectional overrides and isolates would reorder the rest of the line.
      {"fw\xe2\x80\xae" "1.2", "fw\\u202e1.2", "fw\\u202e1.2"},
      {"\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\x8f\xd8\x9c", "\\u2066x\\u2069\\u200f\\u061c",
       "\\u2066x\\u2069\\u200f\\u061c"},
      // bytes outside UTF-8: stray, overlong, a surrogate, past U+10FFFF, cut
      {"a\x9b\xff", "a\\x9b\\xff", "a\\u009b\\u00ff"},
      {"\xc0\xaf/", "\\xc0\\xaf/", "\\u00c0\\u00af/"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\\u00ed\\u00a0\\u0080"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\u00f4\\u0090\\u0080\\u0080"},
      {"end\xe2\x82", "end\\xe2\\x82", "end\\u00e2\\u0082"},
      {"\xf0\x9d\x84\x9e \xe2\x82\xac", "\xf0\x9d\x84\x9e \xe2\x82\xac", "\xf0\x9d\x84\x9e \xe2\x82\xac"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(cloud::visible(c.in), c.text) << c.in;
    EXPECT_EQ(cloud::json_visible(c.in), c.json) << c.in;
  }
  // An event line of a notification with an escape sequence in a string.
  std::string e = "{\"seq\":1,\"time\":0,\"device\":\"d\",\"event\":\"notification\","
                  "\"method\":\"State.Set\",\"params\":{\"x\":\"\x1b]0;pwned\x07\"}}";
  std::string line = cloud::event_line(e);
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  EXPECT_EQ(line.find('\x07'), std::string::npos) << line;
  EXPECT_NE(line.find("State.Set {\"x\":\"\\x1b]0;pwned\\x07\"}"), std::string::npos) << line;
  // The method itself may carry one too.
  e = "{\"seq\":1,\"time\":0,\"device\":\"d\",\"event\":\"notification\","
      "\"method\":\"A\\u001bB\",\"params\":1}";
  EXPECT_EQ(cloud::event_line(e).find('\x1b'), std::string::npos);
}

TEST(Progress, BarShowsThePercentAndClampsItsLength) {
  EXPECT_EQ(cloud::Progress::bar(0, 10), "[----------]   0%");
  // The filled part is rounded down: 55 percent of 10 cells gives 5.
  EXPECT_EQ(cloud::Progress::bar(55, 10), "[#####-----]  55%");
  EXPECT_EQ(cloud::Progress::bar(100, 10), "[##########] 100%");
  // The bar stops at its width, but the number is printed as given, so it is not clamped.
  EXPECT_EQ(cloud::Progress::bar(150, 10), "[##########] 150%");
  // First row: 1000000 bytes in 2 s are 500 kB/s, and the 3000000 left take 6 s. Units are
  // decimal, 1 kB being 1000 bytes. With bytes false the rate has no unit: 50 in 10 s are 5.0/s,
  // and the 150 left take 30 s. Finished work shows no time left.
  const struct {
    long done, total;
    uint64_t ms;
    bool bytes;
    const char *text;
  } rates[] = {
      {1000000, 4000000, 2000, true, "500.0 kB/s, 6 s left"},
      {3000000, 3000000, 1000, true, "3.0 MB/s"},
      {50, 200, 10000, false, "5.0/s, 30 s left"},
      {10, 100, 100, true, ""},  // too early to tell
  };
  for (const auto &r : rates) {
    EXPECT_EQ(cloud::Progress::rate_text(r.done, r.total, r.ms, r.bytes), r.text) << r.text;
  }
}

}  // namespace
