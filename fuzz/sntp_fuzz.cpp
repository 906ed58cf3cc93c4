// The SNTP reply parser over arbitrary datagrams. The input is one
// datagram; only its first 48 bytes may be read.
#include <vector>

#include "cx.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool quiet = [] {
    cx_log_set("0");
    return true;
  }();
  (void) quiet;
  std::vector<unsigned char> exact(data, data + size);  // not terminated
  int64_t ms = cx_sntp_parse(exact.data(), exact.size());
  // Transmit seconds are 32 bits, those below 2^31 of the era from 2036:
  // the result lies between 1968 and 2104 (as Unix milliseconds), or is -1.
  const int64_t kFrom = (2147483648LL - 2208988800LL) * 1000,
                kTo = (2147483648LL + 4294967296LL - 2208988800LL) * 1000;
  VF_CHECK(ms == -1 || (ms >= kFrom && ms < kTo));
  if (size < 48) VF_CHECK(ms == -1);
  return 0;
}
