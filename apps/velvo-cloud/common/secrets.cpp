/*
 * Draws random bytes, hashes and compares secrets, and makes and checks the stored forms of
 * passwords with Mbed TLS. hash_password draws a salt through random_bytes, runs pbkdf2 and joins
 * scheme, iteration count, salt and hash with '$'; check_password takes that text apart and
 * repeats the derivation with the same salt and count. keyed_hash has no salt, so its result
 * depends on key and password alone. Failures come back as false or an empty string.
 */
#include "secrets.h"

#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>
#include <stdlib.h>
#include <string.h>

#include "cx.h"

namespace cloud {
namespace {

constexpr char kScheme[] = "pbkdf2-sha256";
constexpr unsigned kIterations = 20000;
constexpr size_t kSaltLen = 16, kHashLen = 32;

std::string to_hex(const unsigned char *p, size_t n) {
  std::string s(2 * n, '\0');
  cx_hex(p, n, s.data());  // writes a NUL at s[2n], which std::string holds
  return s;
}

bool from_hex(std::string_view hex, unsigned char *out, size_t n) {
  // The exact length protects out, which has room for n bytes: a 16-byte salt must come as 32
  // digits. Capital digits are refused, as to_hex's callers store lowercase.
  if (hex.size() != 2 * n) return false;
  for (char ch : hex) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  cx_unhex(hex.data(), hex.size(), out);
  return true;
}

bool pbkdf2(std::string_view password, const unsigned char *salt, size_t salt_len,
            unsigned iterations, unsigned char out[kHashLen]) {
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  bool ok = mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1) == 0 &&
            mbedtls_pkcs5_pbkdf2_hmac(&md, (const unsigned char *) password.data(), password.size(),
                                      salt, salt_len, iterations, kHashLen, out) == 0;
  mbedtls_md_free(&md);
  return ok;
}

// Equal bytes, in a time that depends on n only.
bool same_bytes(const unsigned char *a, const unsigned char *b, size_t n) {
  // volatile keeps the compiler from ending the loop early once a difference is known.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < n; i++) diff = diff | (unsigned char) (a[i] ^ b[i]);
  return diff == 0;
}

// Splits "a$b$c$d" into its four fields.
bool split4(std::string_view s, std::string_view f[4]) {
  for (int i = 0; i < 3; i++) {
    size_t pos = s.find('$');
    if (pos == std::string_view::npos) return false;
    f[i] = s.substr(0, pos);
    s.remove_prefix(pos + 1);
  }
  // The last field takes the whole rest, so a fifth field stays in it with its '$' and from_hex
  // refuses it.
  f[3] = s;
  return true;
}

}  // namespace

Rng::Rng(const char *personal) {
  mbedtls_entropy_init(&entropy_);
  mbedtls_ctr_drbg_init(&drbg_);
  ok_ = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_,
                              (const unsigned char *) personal, strlen(personal)) == 0;
}

Rng::~Rng() {
  // The generator goes first because it holds a pointer to entropy_ for reseeding; for the same
  // reason an Rng must not be copied.
  mbedtls_ctr_drbg_free(&drbg_);
  mbedtls_entropy_free(&entropy_);
}

bool random_bytes(void *buf, size_t len) {
  Rng rng("velvo-cloud secrets");
  bool ok = rng.ok();
  unsigned char *p = static_cast<unsigned char *>(buf);
  while (ok && len > 0) {
    // Mbed TLS refuses a request above this limit, so a longer buffer is filled in pieces: with a
    // limit of 1024, 2500 bytes take 1024, 1024 and 452.
    size_t n = len < MBEDTLS_CTR_DRBG_MAX_REQUEST ? len : MBEDTLS_CTR_DRBG_MAX_REQUEST;
    ok = Rng::fn(rng.ctx(), p, n) == 0;
    p += n, len -= n;
  }
  return ok;
}

std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (!random_bytes(raw.data(), bytes)) return "";
  std::string hex = to_hex((const unsigned char *) raw.data(), bytes);
  mbedtls_platform_zeroize(raw.data(), raw.size());
  return hex;
}

std::string sha256_hex(std::string_view data) {
  unsigned char h[32];
  mbedtls_sha256_ret((const unsigned char *) data.data(), data.size(), h, 0);
  return to_hex(h, sizeof(h));
}

bool secret_equal(std::string_view a, std::string_view b) {
  unsigned char ha[32], hb[32];
  mbedtls_sha256_ret((const unsigned char *) a.data(), a.size(), ha, 0);
  mbedtls_sha256_ret((const unsigned char *) b.data(), b.size(), hb, 0);
  return same_bytes(ha, hb, sizeof(ha));
}

std::string hash_password(std::string_view password) {
  unsigned char salt[kSaltLen], hash[kHashLen];
  if (!random_bytes(salt, sizeof(salt)) ||
      !pbkdf2(password, salt, sizeof(salt), kIterations, hash)) {
    return "";
  }
  return std::string(kScheme) + "$" + std::to_string(kIterations) + "$" +
         to_hex(salt, sizeof(salt)) + "$" + to_hex(hash, sizeof(hash));
}

bool is_slow_hash(std::string_view stored) {
  // sizeof counts the terminating NUL, hence the - 1. A stored text shorter than the scheme's name
  // compares as different.
  return stored.compare(0, sizeof(kScheme) - 1, kScheme) == 0;
}

std::string keyed_hash(std::string_view key, std::string_view password) {
  unsigned char mac[32];
  mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), (const unsigned char *) key.data(),
                  key.size(), (const unsigned char *) password.data(), password.size(), mac);
  return "hmac-sha256$" + to_hex(mac, sizeof(mac));
}

bool check_password(std::string_view password, std::string_view stored) {
  std::string_view f[4];
  unsigned char salt[kSaltLen], want[kHashLen], got[kHashLen];
  if (!split4(stored, f) || f[0] != kScheme || f[1].empty() || f[1].size() > 7) return false;
  // strtoul needs a terminated string, and the field is a view into the middle of the stored text.
  std::string digits(f[1]);
  char *end = nullptr;
  unsigned long iterations = strtoul(digits.c_str(), &end, 10);
  if (*end != '\0' || iterations == 0 || !from_hex(f[2], salt, sizeof(salt)) ||
      !from_hex(f[3], want, sizeof(want))) {
    return false;
  }
  // The count comes from the stored text and not from kIterations, so entries made with another
  // count still match after the constant changes.
  return pbkdf2(password, salt, sizeof(salt), (unsigned) iterations, got) &&
         same_bytes(got, want, sizeof(got));
}

}  // namespace cloud
