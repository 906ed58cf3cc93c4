#!/usr/bin/env bash
# Test-only certificates, made fresh for each test run in the directory
# given (never used outside the tests): a CA, a server certificate for
# "localhost" signed by it, a self-signed "localhost" certificate, a second
# CA that signed nothing, and the server certificate and key in one file.
set -euo pipefail
cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
key ca.key
openssl req -x509 -new -key ca.key -out ca.pem -days 2 -subj "/CN=Test CA"
key other_ca.key
openssl req -x509 -new -key other_ca.key -out other_ca.pem -days 2 -subj "/CN=Other test CA"
key srv.key
openssl req -new -key srv.key -out srv.csr -subj "/CN=localhost"
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >srv.ext
openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 \
  -extfile srv.ext 2>/dev/null
key self.key
openssl req -x509 -new -key self.key -out self.pem -days 2 -subj "/CN=localhost" \
  -addext subjectAltName=DNS:localhost
cat srv.pem srv.key >srv_both.pem
