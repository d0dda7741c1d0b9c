#!/usr/bin/env bash
# certs.sh DIR [ADDRESS]: a test CA and server certificates for the TLS tests, made with the OpenSSL
# CLI.
#   ca.pem, ca.key        the test CA (P-256)
#   other-ca.pem          a second CA that nothing trusts
#   {rsa,p256,ed25519}.pem/.key   leaves of the test CA for localhost, 127.0.0.1, ::1 and ADDRESS
#   wrong-name.pem/.key   a leaf of the test CA for another name only
#   untrusted.pem/.key    a leaf for localhost signed by the other CA
#   decoy-ca.pem          a CA with the test CA's subject and another key
#   constrained-ca.pem    a CA whose names are limited to localhost (name constraints)
#   in-bounds.pem/.key    its leaf for localhost; out-of-bounds.pem/.key adds elsewhere.test
set -euo pipefail
dir=$1 address=${2:-}
mkdir -p "$dir"
cd "$dir"
[ -f done ] && exit 0
ca() { # name [subject [extra -addext value]]
  local name=$1 subject=${2:-/CN=Test $1}; shift; shift || true
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$name.key" -out "$name.pem" \
    -days 30 -subj "$subject" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign ${1:+-addext "$1"} 2>/dev/null
}
leaf() { # name ca san keyargs...
  local name=$1 issuer=$2 san=$3; shift 3
  openssl req -new -newkey "$@" -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=$name" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" >"$name.ext"
  openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" -CAcreateserial -days 30 \
    -extfile "$name.ext" -out "$name.pem" 2>/dev/null
  rm -f "$name.csr" "$name.ext"
}
ca ca
ca other-ca
names="DNS:localhost,IP:127.0.0.1,IP:::1${address:+,IP:$address}"
leaf rsa ca "$names" rsa:2048
leaf p256 ca "$names" ec -pkeyopt ec_paramgen_curve:P-256
leaf ed25519 ca "$names" ed25519
leaf wrong-name ca 'DNS:elsewhere.test' ec -pkeyopt ec_paramgen_curve:P-256
leaf untrusted other-ca "$names" ec -pkeyopt ec_paramgen_curve:P-256
ca decoy-ca "/CN=Test ca"
ca constrained-ca "/CN=Test constrained-ca" "nameConstraints=critical,permitted;DNS:localhost"
leaf in-bounds constrained-ca 'DNS:localhost' ec -pkeyopt ec_paramgen_curve:P-256
leaf out-of-bounds constrained-ca 'DNS:localhost,DNS:elsewhere.test' ec -pkeyopt ec_paramgen_curve:P-256
touch done
