// The DNS reply parser over arbitrary datagrams: the whole reply, and each
// resource record header at every offset. The input is one datagram. (The
// resolver's protocol handler is not driven here: a reply it accepts
// connects to the address in it, which would leave this machine.)
#include <string.h>

#include <vector>

#include "cx.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> exact(data, data + size);  // not terminated
  cx_dns_message dm;
  memset(&dm, 0xa5, sizeof(dm));
  bool ok = cx_dns_parse(exact.data(), exact.size(), &dm);
  VF_CHECK(strnlen(dm.name, sizeof(dm.name)) < sizeof(dm.name));
  if (!ok) VF_CHECK(!dm.resolved);
  if (ok && size >= 2) VF_CHECK(dm.txnid == (uint16_t) (data[0] << 8 | data[1]));
  if (dm.resolved) VF_CHECK(dm.addr.port == 0);

  for (size_t ofs = 0; ofs < exact.size() && ofs < 600; ofs++) {
    for (bool question : {true, false}) {
      cx_dns_rr rr;
      size_t n = cx_dns_parse_rr(exact.data(), exact.size(), ofs, question, &rr);
      if (n == 0) continue;
      VF_CHECK(ofs + n <= exact.size() && rr.nlen > 0 && rr.nlen <= n);
      VF_CHECK(question ? n == (size_t) rr.nlen + 4 : n == (size_t) rr.nlen + 10 + rr.alen);
    }
  }
  return 0;
}
