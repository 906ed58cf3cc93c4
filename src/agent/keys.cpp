// The agent's Base64 encoder with its letters-and-digits form, and the
// device's public key token.
#include "agent_internal.h"

namespace velvo {

int b64enc(const unsigned char *p, int n, char *to, bool safe) {
  if (!safe) return cx_base64_encode(p, n, to);
  std::string plain(4 * (((size_t) n + 2) / 3) + 1, '\0');  // and the encoder's NUL
  // Escapes: a '9' starts one, so '9' itself becomes "99".
  static constexpr struct {
    char from, code;
  } kEscapes[] = {{'9', '9'}, {'-', '0'}, {'_', '1'}, {'+', '2'}, {'/', '3'}};
  int len = cx_base64_encode(p, n, plain.data()), out = 0;
  for (int i = 0; i < len; i++) {
    char c = plain[i];
    if (c == '=') continue;
    char code = 0;
    for (const auto &e : kEscapes) {
      if (e.from == c) code = e.code;
    }
    if (code != 0) {
      to[out++] = '9';
      to[out++] = code;
    } else {
      to[out++] = c;
    }
  }
  to[out] = '\0';
  return out;
}

void gen_public_key(char *buf) {
  unsigned char bytes[16];
  cx_random(bytes, sizeof(bytes));
  b64enc(bytes, (int) sizeof(bytes), buf, true);
}

}  // namespace velvo
