#!/usr/bin/env bash
# make_handshake_pki.sh DIR: a test CA and server certificates for handshake tests, made with the
# openssl command-line tool into DIR.
#   ca.pem, ca.key              the test CA (ECDSA P-256, signs with SHA-256)
#   other-ca.pem                a second CA that signed nothing the servers present
#   NAME.pem, NAME.key          server certificate and PKCS#8 key, NAME in rsa2048, p256, p384,
#                               p521, ed25519; subjectAltName localhost and 127.0.0.1, signed by the test CA
#   NAME-chain.pem              NAME.pem followed by ca.pem
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"

make_ca() {  # make_ca NAME SUBJECT
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null
  openssl req -x509 -new -key "$1.key" -sha256 -days 30 -subj "$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$1.pem"
}

make_ca ca "/CN=orv-lc-rs test CA"
make_ca other-ca "/CN=orv-lc-rs other CA"

cat >leaf.ext <<'EOF'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1
EOF

serial=1
for name in rsa2048 p256 p384 p521 ed25519; do
  case $name in
    rsa2048) openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$name.key" 2>/dev/null ;;
    p256) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$name.key" ;;
    p384) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out "$name.key" ;;
    p521) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out "$name.key" ;;
    ed25519) openssl genpkey -algorithm ED25519 -out "$name.key" ;;
  esac
  openssl req -new -key "$name.key" -subj "/CN=localhost" -out "$name.csr"
  serial=$((serial + 1))
  openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -set_serial "$serial" -sha256 -days 30 \
    -extfile leaf.ext -out "$name.pem" 2>/dev/null
  cat "$name.pem" ca.pem >"$name-chain.pem"
  rm "$name.csr"
done
rm leaf.ext
