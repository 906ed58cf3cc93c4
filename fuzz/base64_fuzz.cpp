// Base64 over arbitrary bytes: the strict decoder of the networking library
// (credentials, the compact getter) on any text, the encoders on any bytes,
// and the JSON library's lenient decoder agreeing with it on valid text.
#include <string.h>

#include <memory>
#include <vector>

#include "cx.h"
#include "fuzz_input.h"
#include "tarn.h"

namespace {

// Decoding into exactly the documented room, 3 * (n / 4) + 1 bytes.
void check_decode(const char *src, int n) {
  size_t room = 3 * ((size_t) n / 4) + 1;
  std::unique_ptr<char[]> dst(new char[room]);
  int r = cx_base64_decode(src, n, dst.get());
  VF_CHECK(r >= 0 && (size_t) r < room);
  if (r == 0) return;
  VF_CHECK(dst[(size_t) r] == '\0');
  // The lenient decoder reads valid groups the same way.
  std::unique_ptr<char[]> other(new char[room]);
  int t = tarn_base64_dec(src, n, other.get(), (int) room);
  VF_CHECK(t == r && memcmp(dst.get(), other.get(), (size_t) r) == 0);
}

// Encoding gives 4 * ceil(n / 3) characters, decoding gives the bytes back,
// and byte-by-byte encoding gives the same text.
void check_round_trip(const unsigned char *p, int n) {
  size_t room = 4 * (((size_t) n + 2) / 3) + 1;
  std::unique_ptr<char[]> text(new char[room]);
  int len = cx_base64_encode(p, n, text.get());
  VF_CHECK((size_t) len + 1 == room && text[(size_t) len] == '\0');

  std::unique_ptr<char[]> step(new char[room]);
  int k = 0;
  for (int i = 0; i < n; i++) k = cx_base64_update(p[i], step.get(), k);
  VF_CHECK(cx_base64_final(step.get(), k) == len && memcmp(step.get(), text.get(), room) == 0);

  size_t back_room = 3 * ((size_t) len / 4) + 1;
  std::unique_ptr<char[]> back(new char[back_room]);
  VF_CHECK(cx_base64_decode(text.get(), len, back.get()) == n);
  VF_CHECK(memcmp(back.get(), p, (size_t) n) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return 0;
  std::vector<char> exact(data, data + size);  // not terminated
  check_decode(exact.data(), (int) exact.size());
  check_round_trip(data, (int) size);
  return 0;
}
