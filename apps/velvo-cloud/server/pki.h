// The cloud's development certificate authority and its server
// certificate, made with Mbed TLS's key generation and certificate writer
// (no other tool is needed at run time). EC P-256 keys, ECDSA with SHA-256.
#pragma once

#include <string>
#include <vector>

namespace cloud {

// The names the server certificate carries: "localhost" and 127.0.0.1,
// then the extra names (host names or IP addresses), without repeats.
std::vector<std::string> server_names(const std::vector<std::string> &extra);

// Makes sure dir holds ca.pem/ca.key (created once; renewed only when
// missing, unusable or expired) and server.pem/server.key for names
// (created anew when missing, expiring within a week, not signed by the
// CA, or made for other names). Keys are written with mode 0600. *note
// tells what was created ("" when all was in place).
bool ensure_pki(const std::string &dir, const std::vector<std::string> &names, std::string *note,
                std::string *err);

// The subjectAltName extension's value (DER) for these names: each as
// dNSName, IP addresses also as iPAddress.
std::string subject_alt_name_der(const std::vector<std::string> &names);

}  // namespace cloud
