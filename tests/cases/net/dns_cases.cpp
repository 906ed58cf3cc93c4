// The DNS reply parser on captured and crafted messages.
#include "cases.h"
#include <string.h>

#include <string>

#include "cx.h"
#include "dns_messages.h"

namespace {

using namespace dns_msg;


// Replies captured from dnsmasq (see tests/data/dns/README.md).
void DnsParse_CapturedReplies() {
  // A refused reply still parses: cx_dns_parse returns true, resolved is false, and name and
  // address stay empty.
  struct Case {
    const char *file;
    bool resolved;
    unsigned txnid;
    const char *name, *addr;
  } cases[] = {
      {"a_www.example.test.bin", true, 0x1a2b, "www.example.test", "127.0.0.1"},
      {"aaaa_example.test.bin", true, 0x0102, "example.test", "0:0:0:0:0:0:0:1"},
      {"cname_alias.test.bin", true, 7, "host.test", "127.0.0.2"},  // CNAME, then A
      {"refused_other.invalid.bin", false, 9, "", "0.0.0.0"},
  };
  for (const Case &k : cases) {
    CASE_TRACE(k.file);
    std::string msg = fixture(k.file);
    // fixture returns an empty string when the file cannot be opened. Requiring the 12 header
    // bytes reports that here, before the parser is involved.
    if (!CASE_TRUE(msg.size() >= 12u)) return;
    cx_dns_message dm;
    if (!CASE_TRUE(cx_dns_parse(bytes(msg), msg.size(), &dm))) return;
    CASE_EQ(dm.resolved, k.resolved);
    CASE_EQ(dm.txnid, k.txnid);
    CASE_EQ(dm.name, k.name);
    char buf[64];
    CASE_EQ(cx_ntoa(&dm.addr, buf, sizeof(buf)), k.addr);
    CASE_EQ(dm.addr.port, 0);
    // Every shorter piece of a reply that carries records is rejected.
    for (size_t n = 0; n < msg.size(); n++) {
      CASE_TRUE(!(cx_dns_parse(bytes(msg), n, &dm)), std::string("cut to ") + vc::show(n));
    }
  }
}

void DnsParse_CraftedReplies() {
  const std::string qname = question(labels("alias.test"));
  auto q = [&](unsigned answers) { return header(0x4242, 1, answers) + qname; };
  // Offset of the first answer's data, the target for later compression pointers: behind the
  // header and question come a 2-byte owner pointer and 10 bytes of type, class, TTL and length.
  // With "alias.test" that is 12 + 12 + 4 + 2 + 10 = 40. The answer count passed to q does not
  // change the size.
  const unsigned cname_data = (unsigned) q(0).size() + 2 + 10;
  std::string ten_answers = header(5, 1, 10) + question(labels("x.test"));
  // Nine CNAME records come before the only address, so the reply resolves only if the tenth
  // answer is read.
  for (int i = 0; i < 9; i++) ten_answers += record(ptr(kQName), 5, ptr(kQName));
  ten_answers += record(ptr(kQName), 1, ipv4(10, 0, 0, 10));
  std::string eleven_answers = header(5, 1, 11) + question(labels("x.test"));
  // Every answer here is a usable address, which leaves the count of eleven as the reason for
  // rejection.
  for (int i = 0; i < 11; i++) eleven_answers += record(ptr(kQName), 1, ipv4(10, 0, 0, 11));
  // Placed at cname_data, this is the label "a" followed by a pointer back to that same label, so
  // following it would give a.a.a without end.
  const std::string loop_data = "\1a" + ptr(cname_data);
  // 63 bytes is the longest label DNS allows. Five of them with dots make 319 characters; the
  // expected name keeps four labels and three dots, 4 * 64 - 1 = 255. The whole reply is 353
  // bytes, so the 512-byte limit does not interfere.
  const std::string long_label(63, 'x');
  const std::string long_name = long_label + "." + long_label + "." + long_label + "." +
                                long_label + "." + long_label;
  std::string oversized = header(1, 1, 1) + question(labels("big.test")) +
                          record(ptr(kQName), 1, ipv4(10, 0, 0, 1));
  // Zero bytes pad an otherwise valid reply to 513, one byte over the limit.
  oversized += std::string(513 - oversized.size(), '\0');

  struct Case {
    const char *what;
    std::string msg;
    bool ok, resolved;
    std::string name;  // checked when the reply parses
    const char *addr;
  } cases[] = {
      {"cname then a",
       q(2) + record(ptr(kQName), 5, labels("host.test")) + record(ptr(cname_data), 1, ipv4(10, 1, 2, 3)),
       true, true, "host.test", "10.1.2.3"},
      {"aaaa", header(1, 1, 1) + question(labels("six.test"), 28) + record(ptr(kQName), 28, ipv6_loopback()),
       true, true, "six.test", "0:0:0:0:0:0:0:1"},
      {"cname only", q(1) + record(ptr(kQName), 5, labels("host.test")), true, false, "alias.test", "0.0.0.0"},
      {"address of class CH passed over", q(1) + record(ptr(kQName), 1, ipv4(1, 2, 3, 4), 3), true, false,
       "alias.test", "0.0.0.0"},
      {"ten answers", ten_answers, true, true, "x.test", "10.0.0.10"},
      {"eleven answers", eleven_answers, false, false, "", "0.0.0.0"},
      {"two questions", header(1, 2, 1) + question(labels("a.test")) + question(labels("b.test")) +
       record(ptr(kQName), 1, ipv4(10, 0, 0, 2)), false, false, "", "0.0.0.0"},
      {"five nested pointers", nested_pointers(5), true, true, "l4.l3.l2.l1.example.test", "10.0.0.5"},
      {"six nested pointers", nested_pointers(6), false, false, "", "0.0.0.0"},
      {"pointer loop", q(2) + record(ptr(kQName), 16, loop_data) + record(ptr(cname_data), 1, ipv4(1, 1, 1, 1)),
       false, false, "", "0.0.0.0"},
      {"pointer to a pointer ends the name",
       q(2) + record(ptr(kQName), 16, ptr(kQName)) + record(ptr(cname_data), 1, ipv4(10, 9, 9, 9)),
       true, true, "", "10.9.9.9"},
      {"label past the end", header(1, 1, 0) + "\x09short", false, false, "", "0.0.0.0"},
      {"data shorter than its length", q(1) + (ptr(kQName) + be16(1) + be16(1) + be32(0) + be16(4) + "\x7f"),
       false, false, "", "0.0.0.0"},
      {"over 512 bytes", oversized, false, false, "", "0.0.0.0"},
      // A name too long for dm.name keeps the labels that fit whole.
      {"long owner name", header(1, 1, 1) + question(labels(long_name)) + record(ptr(kQName), 1, ipv4(10, 0, 0, 3)),
       true, true, long_name.substr(0, 4 * 64 - 1), "10.0.0.3"},
  };
  for (const Case &k : cases) {
    CASE_TRACE(k.what);
    cx_dns_message dm;
    CASE_EQ(cx_dns_parse(bytes(k.msg), k.msg.size(), &dm), k.ok);
    // Also checked for rejected replies: the parser must leave resolved false and the address
    // zero, even if it had read a valid record before the fault.
    CASE_EQ(dm.resolved, k.resolved);
    if (k.ok) {
      CASE_EQ(dm.name, k.name);
    }
    char buf[64];
    CASE_EQ(cx_ntoa(&dm.addr, buf, sizeof(buf)), k.addr);
  }
}

void DnsParse_RecordSizes() {
  const std::string msg = header(1, 1, 1) + question(labels("ab.test")) +
                          record(ptr(kQName), 5, labels("cname.test"));
  const size_t qlen = labels("ab.test").size();
  cx_dns_rr rr;
  // The return value is the number of bytes the entry takes. A question is its name plus type and
  // class: 9 + 4 = 13 for "ab.test". It carries no data, hence the zero alen below.
  CASE_EQ(cx_dns_parse_rr(bytes(msg), msg.size(), kQName, true, &rr), qlen + 4);
  CASE_EQ(rr.nlen, qlen);
  CASE_EQ(rr.atype, 1);
  CASE_EQ(rr.aclass, 1);
  CASE_EQ(rr.alen, 0);
  size_t ans = kQName + qlen + 4;
  // An answer adds TTL and data length to the fixed part: 2 for the owner pointer, 10 fixed and 12
  // of data make 24. nlen counts the name as stored, so a pointer is 2 however long the name it
  // stands for.
  CASE_EQ(cx_dns_parse_rr(bytes(msg), msg.size(), ans, false, &rr), 2 + 10 + labels("cname.test").size());
  CASE_EQ(rr.nlen, 2);
  CASE_EQ(rr.atype, 5);
  CASE_EQ(rr.alen, labels("cname.test").size());
  // Shortfalls and bad offsets give 0.
  CASE_EQ(cx_dns_parse_rr(bytes(msg), msg.size() - 1, ans, false, &rr), 0u);
  // Five bytes hold the owner pointer, the type and half of the class, one short of what a
  // question needs.
  CASE_EQ(cx_dns_parse_rr(bytes(msg), ans + 5, ans, true, &rr), 0u);
  CASE_EQ(cx_dns_parse_rr(bytes(msg), msg.size(), msg.size(), true, &rr), 0u);
  // Eleven bytes are less than a DNS header.
  CASE_EQ(cx_dns_parse_rr(bytes(msg), 11, 0, true, &rr), 0u);
}

// --- Lookups through a scripted resolver ---------------------------------------
}  // namespace

VC_GROUP(dns_cases,
         {"DnsParse", "CapturedReplies", DnsParse_CapturedReplies},
         {"DnsParse", "CraftedReplies", DnsParse_CraftedReplies},
         {"DnsParse", "RecordSizes", DnsParse_RecordSizes});
