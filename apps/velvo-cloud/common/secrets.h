// Secrets: the random generator, random tokens, constant-time comparison
// and the stored form of device passwords.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <stddef.h>

#include <string>
#include <string_view>

namespace cloud {

// Mbed TLS's CTR-DRBG seeded by the system's entropy source, for keys,
// signatures and secrets. ok() is false when no entropy could be had.
class Rng {
 public:
  explicit Rng(const char *personal);
  ~Rng();
  Rng(const Rng &) = delete;
  Rng &operator=(const Rng &) = delete;
  bool ok() const { return ok_; }
  void *ctx() { return &drbg_; }
  // The random callback Mbed TLS takes beside ctx().
  static int fn(void *p, unsigned char *out, size_t n) {
    return mbedtls_ctr_drbg_random(p, out, n);
  }

 private:
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
  bool ok_ = false;
};

// Fills buf with fresh random bytes; false when no entropy could be had.
bool random_bytes(void *buf, size_t len);
// 2 * bytes lowercase hexadecimal digits of fresh random bytes, "" on failure.
std::string random_hex(size_t bytes);

// The SHA-256 of data in lowercase hexadecimal.
std::string sha256_hex(std::string_view data);

// Equal texts, in time that does not depend on where they differ: both
// sides are hashed first, so neither content nor length leaks.
bool secret_equal(std::string_view a, std::string_view b);

// Stored form of a password: "pbkdf2-sha256$ITERATIONS$SALT$HASH" (salt and
// hash in hexadecimal), "" when no salt could be drawn. Slow on purpose;
// device lists written before the keyed form below used it.
std::string hash_password(std::string_view password);
// True when password matches a stored form made by hash_password.
bool check_password(std::string_view password, std::string_view stored);
bool is_slow_hash(std::string_view stored);

// Stored form of a device password as the device list keeps it:
// "hmac-sha256$HASH", the HMAC-SHA256 of the password under the cloud's
// secret key. Device passwords are random tokens, so a fast keyed hash is
// sound, and the same password always gives the same form: the list finds
// a device by it at once, whatever the list's size.
std::string keyed_hash(std::string_view key, std::string_view password);
inline constexpr size_t kAuthKeyBytes = 32;

}  // namespace cloud
