/*
 * Keeps a development CA and a server certificate signed by it in one directory. ensure_pki reuses
 * the files that still load and pass its checks; otherwise it goes through gen_key, make_cert and
 * write_pair. The CA is settled first, because its key signs the server certificate and a new CA
 * forces a new server certificate too. The names file, written last, records which names that
 * certificate was made for. Helpers report failure as false with a text in *err.
 */
#include "pki.h"

#include <arpa/inet.h>
#include <mbedtls/ecp.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>
#include <string.h>
#include <time.h>

#include "data_dir.h"
#include "secrets.h"

namespace cloud {
namespace {

constexpr char kCaSubject[] = "CN=Velvo development CA,O=velvo-cloud";
constexpr char kServerSubject[] = "CN=localhost,O=velvo-cloud";
constexpr int kCaDays = 3650, kServerDays = 825, kRenewDays = 7;
// Bounds each PEM text. A certificate with too many names to fit makes the writer return an error,
// not a cut text.
constexpr size_t kPemMax = 8192;

std::string mbed_error(const char *what, int code) {
  char buf[32];
  // Mbed TLS codes are negative, so -9984 is negated and shown as " (-0x2700)".
  snprintf(buf, sizeof(buf), " (-0x%04x)", (unsigned) -code);
  return std::string(what) + buf;
}

// Owner of an Mbed TLS record with its init and free functions.
template <class T, void (*init)(T *), void (*release)(T *)>
struct Owned {
  Owned() { init(&v); }
  ~Owned() { release(&v); }
  // A copy would share the record's heap memory, and both destructors would free it.
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;
  void reset() {
    release(&v);
    init(&v);
  }
  T v;
};
using Key = Owned<mbedtls_pk_context, mbedtls_pk_init, mbedtls_pk_free>;
using Cert = Owned<mbedtls_x509_crt, mbedtls_x509_crt_init, mbedtls_x509_crt_free>;

// Lengths below 128 take one byte. Longer ones take a byte 0x80 plus the count of length bytes,
// then the length, high byte first: 300 bytes give 82 01 2c.
std::string der_tlv(unsigned char tag, const std::string &value) {
  std::string out(1, (char) tag);
  size_t n = value.size();
  if (n < 0x80) {
    out += (char) n;
  } else {
    std::string len;
    for (; n > 0; n >>= 8) len.insert(len.begin(), (char) (n & 0xff));
    out += (char) (0x80 | len.size());
    out += len;
  }
  return out + value;
}

std::string utc_text(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[16];
  strftime(buf, sizeof(buf), "%Y%m%d%H%M%S", &tm);
  return buf;
}

time_t to_time(const mbedtls_x509_time &x) {
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  tm.tm_year = x.year - 1900, tm.tm_mon = x.mon - 1, tm.tm_mday = x.day;
  tm.tm_hour = x.hour, tm.tm_min = x.min, tm.tm_sec = x.sec;
  // timegm reads the fields as UTC, as certificates mean them; mktime would shift them by the
  // local time zone.
  return timegm(&tm);
}

// The pair check catches a new key left beside an old certificate when write_pair failed halfway.
// A false result may leave cert and key partly filled, so reset them before using them again.
bool load_pair(const std::string &cert_path, const std::string &key_path, Cert *cert, Key *key) {
  return mbedtls_x509_crt_parse_file(&cert->v, cert_path.c_str()) == 0 &&
         mbedtls_pk_parse_keyfile(&key->v, key_path.c_str(), nullptr) == 0 &&
         mbedtls_pk_check_pair(&cert->v.pk, &key->v) == 0;
}

bool usable_until(const Cert &cert, time_t when) {
  return to_time(cert.v.valid_to) > when;
}

bool gen_key(Rng &rng, Key *key, std::string *err) {
  // Setup allocates the EC key that mbedtls_pk_ec returns below, and it refuses a context already
  // in use.
  int rc = mbedtls_pk_setup(&key->v, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
  if (rc == 0)
    rc = mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(key->v), Rng::fn, rng.ctx());
  if (rc != 0) *err = mbed_error("key generation failed", rc);
  return rc == 0;
}

bool key_pem(Key *key, std::string *pem, std::string *err) {
  std::string buf(kPemMax, '\0');
  int rc = mbedtls_pk_write_key_pem(&key->v, (unsigned char *) buf.data(), buf.size());
  if (rc != 0) {
    *err = mbed_error("cannot write the key", rc);
    return false;
  }
  // The writer ends its text with a NUL; c_str() drops the unused zero bytes after it.
  pem->assign(buf.c_str());
  return true;
}

struct CertPlan {
  const char *subject;
  bool is_ca;
  int days;
  std::vector<std::string> names;  // server certificates only
};

// Each fallible step runs only while rc is 0, so the first error reaches the cleanup at the end.
// Passing one key as both subject and issuer, with kCaSubject as subject, makes a self-signed CA.
bool make_cert(Rng &rng, const CertPlan &plan, Key *subject_key, Key *issuer_key, std::string *pem,
               std::string *err) {
  mbedtls_x509write_cert w;
  mbedtls_x509write_crt_init(&w);
  mbedtls_mpi serial;
  mbedtls_mpi_init(&serial);
  unsigned char sn[16];
  time_t now = time(nullptr);
  // Starting a day back lets a peer whose clock is up to a day slow accept a new certificate.
  std::string from = utc_text(now - 86400), until = utc_text(now + (time_t) plan.days * 86400);
  int rc = Rng::fn(rng.ctx(), sn, sizeof(sn));
  // Clearing the top bit keeps the DER integer positive, and setting the lowest keeps the first
  // byte from being zero: 0x80 becomes 0x01, 0xff becomes 0x7f.
  sn[0] = (unsigned char) ((sn[0] & 0x7f) | 0x01);  // positive and not zero
  if (rc == 0) rc = mbedtls_mpi_read_binary(&serial, sn, sizeof(sn));
  mbedtls_x509write_crt_set_version(&w, MBEDTLS_X509_CRT_VERSION_3);
  mbedtls_x509write_crt_set_md_alg(&w, MBEDTLS_MD_SHA256);
  mbedtls_x509write_crt_set_subject_key(&w, &subject_key->v);
  mbedtls_x509write_crt_set_issuer_key(&w, &issuer_key->v);
  if (rc == 0) rc = mbedtls_x509write_crt_set_serial(&w, &serial);
  if (rc == 0) rc = mbedtls_x509write_crt_set_subject_name(&w, plan.subject);
  // The issuer must match the CA's subject name, or verification cannot link the two certificates.
  if (rc == 0) rc = mbedtls_x509write_crt_set_issuer_name(&w, kCaSubject);
  if (rc == 0) rc = mbedtls_x509write_crt_set_validity(&w, from.c_str(), until.c_str());
  // Path length 0 lets the CA sign end certificates but no further CA; -1 leaves the limit out.
  if (rc == 0)
    rc = mbedtls_x509write_crt_set_basic_constraints(&w, plan.is_ca ? 1 : 0, plan.is_ca ? 0 : -1);
  // Both identifiers are hashes of the keys set above, so those must be set first.
  if (rc == 0) rc = mbedtls_x509write_crt_set_subject_key_identifier(&w);
  if (rc == 0) rc = mbedtls_x509write_crt_set_authority_key_identifier(&w);
  if (rc == 0) {
    unsigned ku = plan.is_ca ? MBEDTLS_X509_KU_KEY_CERT_SIGN | MBEDTLS_X509_KU_CRL_SIGN
                             : MBEDTLS_X509_KU_DIGITAL_SIGNATURE | MBEDTLS_X509_KU_KEY_AGREEMENT;
    rc = mbedtls_x509write_crt_set_key_usage(&w, ku);
  }
  if (rc == 0 && !plan.is_ca) {
    std::string san = subject_alt_name_der(plan.names);
    // The writer copies the value, so san may end with this block. The 0 marks the extension as
    // not critical.
    rc = mbedtls_x509write_crt_set_extension(&w, MBEDTLS_OID_SUBJECT_ALT_NAME,
                                             MBEDTLS_OID_SIZE(MBEDTLS_OID_SUBJECT_ALT_NAME), 0,
                                             (const unsigned char *) san.data(), san.size());
  }
  if (rc == 0 && !plan.is_ca) {
    // The OID macro holds bare bytes, so they are wrapped as an OID (0x06) inside a SEQUENCE
    // (0x30): 30 0a 06 08, then the 8 bytes.
    std::string eku =
        der_tlv(0x30, der_tlv(0x06, std::string(MBEDTLS_OID_SERVER_AUTH,
                                                MBEDTLS_OID_SIZE(MBEDTLS_OID_SERVER_AUTH))));
    rc = mbedtls_x509write_crt_set_extension(&w, MBEDTLS_OID_EXTENDED_KEY_USAGE,
                                             MBEDTLS_OID_SIZE(MBEDTLS_OID_EXTENDED_KEY_USAGE), 0,
                                             (const unsigned char *) eku.data(), eku.size());
  }
  std::string buf(kPemMax, '\0');
  if (rc == 0) {
    rc =
        mbedtls_x509write_crt_pem(&w, (unsigned char *) buf.data(), buf.size(), Rng::fn, rng.ctx());
  }
  // Reached on success and failure alike; an early return above would leak both records.
  mbedtls_mpi_free(&serial);
  mbedtls_x509write_crt_free(&w);
  if (rc != 0) {
    *err = mbed_error("cannot write the certificate", rc);
    return false;
  }
  pem->assign(buf.c_str());
  return true;
}

// Order counts: the same names in another order differ from the stored text and lead to a new
// certificate.
std::string joined(const std::vector<std::string> &names) {
  std::string s;
  for (const std::string &n : names) s += n + "\n";
  return s;
}

// The key first: a certificate is never on disk without its key.
bool write_pair(const std::string &cert_path, const std::string &cert_pem,
                const std::string &key_path, Key *key, std::string *err) {
  std::string pem;
  return key_pem(key, &pem, err) && write_file(key_path, pem, kSecretMode, err) &&
         write_file(cert_path, cert_pem, kPublicMode, err);
}

}  // namespace

std::vector<std::string> server_names(const std::vector<std::string> &extra) {
  std::vector<std::string> names = {"localhost", "127.0.0.1"};
  for (const std::string &n : extra) {
    // Names compare as exact text: "a.lan", "", "localhost", "a.lan" add just "a.lan".
    bool seen = false;
    for (const std::string &m : names) seen = seen || m == n;
    if (!seen && !n.empty()) names.push_back(n);
  }
  return names;
}

std::string subject_alt_name_der(const std::vector<std::string> &names) {
  std::string seq;
  for (const std::string &n : names) {
    unsigned char ip[16];
    if (inet_pton(AF_INET, n.c_str(), ip) == 1) {
      seq += der_tlv(0x87, std::string((const char *) ip, 4));  // [7] iPAddress
    } else if (inet_pton(AF_INET6, n.c_str(), ip) == 1) {
      seq += der_tlv(0x87, std::string((const char *) ip, 16));
    }
    // Mbed TLS 2.28 matches a host, addresses too, against dNSName entries
    // only: every name is one, so that devices may use an address as host.
    seq += der_tlv(0x82, n);  // [2] dNSName
  }
  return der_tlv(0x30, seq);
}

bool ensure_pki(const std::string &dir, const std::vector<std::string> &names, std::string *note,
                std::string *err) {
  std::string ca_cert = join(dir, kCaCertFile), ca_key = join(dir, kCaKeyFile);
  std::string srv_cert = join(dir, kServerCertFile), srv_key = join(dir, kServerKeyFile);
  std::string names_file = join(dir, kServerNamesFile);
  note->clear();
  time_t now = time(nullptr);
  Rng rng("velvo-cloud pki");
  if (!rng.ok()) {
    *err = "no entropy for key generation";
    return false;
  }

  Cert ca;
  Key ca_pk;
  bool new_ca = !load_pair(ca_cert, ca_key, &ca, &ca_pk) || !usable_until(ca, now);
  if (new_ca) {
    std::string pem;
    // An expired pair has loaded fully. Without the resets, gen_key would fail on the used key and
    // the parser would append the new certificate behind the old.
    ca.reset();
    ca_pk.reset();
    CertPlan plan{kCaSubject, true, kCaDays, {}};
    if (!gen_key(rng, &ca_pk, err) || !make_cert(rng, plan, &ca_pk, &ca_pk, &pem, err) ||
        !write_pair(ca_cert, pem, ca_key, &ca_pk, err)) {
      return false;
    }
    // The length must include the closing NUL, or Mbed TLS does not take the buffer for PEM.
    if (mbedtls_x509_crt_parse(&ca.v, (const unsigned char *) pem.c_str(), pem.size() + 1) != 0) {
      *err = "cannot read back the new CA certificate";
      return false;
    }
    *note += "created a development CA: " + ca_cert + "\n";
  }

  std::string old_names;
  // A missing names file also means a new certificate.
  bool keep = !new_ca && read_file(names_file, &old_names) && old_names == joined(names);
  if (keep) {
    Cert srv;
    Key srv_pk;
    uint32_t flags = 0;
    // The verification checks the CA's signature and the host name, so names must include
    // "localhost", as server_names ensures; otherwise every call would make a new certificate.
    keep =
        load_pair(srv_cert, srv_key, &srv, &srv_pk) &&
        usable_until(srv, now + (time_t) kRenewDays * 86400) &&
        mbedtls_x509_crt_verify(&srv.v, &ca.v, nullptr, "localhost", &flags, nullptr, nullptr) == 0;
  }
  if (keep) return true;

  Key srv_pk;
  std::string pem;
  CertPlan plan{kServerSubject, false, kServerDays, names};
  // If an earlier step fails, the old names file stays, so changed names still differ on the next
  // call.
  if (!gen_key(rng, &srv_pk, err) || !make_cert(rng, plan, &srv_pk, &ca_pk, &pem, err) ||
      !write_pair(srv_cert, pem, srv_key, &srv_pk, err) ||
      !write_file(names_file, joined(names), kPublicMode, err)) {
    return false;
  }
  std::string list;
  for (const std::string &n : names) list += (list.empty() ? "" : ", ") + n;
  *note += "created a server certificate for " + list + ": " + srv_cert + "\n";
  return true;
}

}  // namespace cloud
