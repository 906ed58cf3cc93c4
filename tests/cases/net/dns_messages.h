// Builders of DNS messages for the resolver's tests: headers, names,
// questions and records in wire form, shared by the host tests
// (tests/net/dns_test.cpp) and the parser's cases (dns_cases.cpp).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

namespace dns_msg {

inline std::string be16(unsigned v) { return {(char) (v >> 8), (char) v}; }
inline std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xffff); }

inline std::string header(unsigned txnid, unsigned nq, unsigned na, unsigned flags = 0x8180) {
  return be16(txnid) + be16(flags) + be16(nq) + be16(na) + be16(0) + be16(0);
}

// "a.bc" -> "\1a\2bc\0"
inline std::string labels(const std::string &name) {
  std::string out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out += (char) (dot - start);
    out += name.substr(start, dot - start);
    start = dot + 1;
  }
  return out + '\0';
}

inline std::string ptr(unsigned ofs) { return be16(0xc000 | ofs); }
inline std::string question(const std::string &name, unsigned type = 1) {
  return name + be16(type) + be16(1);
}
inline std::string record(const std::string &name, unsigned type, const std::string &data,
                   unsigned cls = 1) {
  return name + be16(type) + be16(cls) + be32(300) + be16((unsigned) data.size()) + data;
}
inline std::string ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {(char) a, (char) b, (char) c, (char) d};
}
inline std::string ipv6_loopback() { return std::string(15, '\0') + '\1'; }

inline const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }
inline unsigned txnid_of(const std::string &query) {
  return ((unsigned char) query[0] << 8) | (unsigned char) query[1];
}

// Where the question's name starts in every crafted reply.
constexpr unsigned kQName = 12;

// A reply whose only A record is reached through a chain of `depth`
// compression pointers: the owner name points at a label followed by a
// pointer to the next label, and so on, ending at the question's name.
inline std::string nested_pointers(int depth) {
  std::string q = header(1, 1, 2) + question(labels("example.test"));
  unsigned data_ofs = (unsigned) q.size() + 2 + 10;  // behind the TXT record's header
  std::string chain;
  unsigned prev = kQName;
  for (int k = 1; k < depth; k++) {
    unsigned here = data_ofs + (unsigned) chain.size();
    chain += std::string("\2l") + (char) ('0' + k) + ptr(prev);
    prev = here;
  }
  return q + record(ptr(kQName), 16, chain) + record(ptr(prev), 1, ipv4(10, 0, 0, depth));
}


// A reply captured from dnsmasq (tests/data/dns/README.md); "" when missing.
inline std::string fixture(const std::string &name) {
  std::string out;
  if (FILE *f = fopen((std::string(VELVO_TESTDATA_DIR) + "/dns/" + name).c_str(), "rb")) {
    char buf[512];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;) out.append(buf, n);
    fclose(f);
  }
  return out;
}

}  // namespace dns_msg
