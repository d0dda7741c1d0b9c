#!/usr/bin/env bash
# make_test_pki.sh DIR: test certificate chains for path validation and private keys in DER for
# the key loader, made with the openssl CLI when the test executable is built.
# Each issuer is a self-signed CA; each leaf (one P-256 key) is signed by one issuer with one
# signature algorithm. Files: DIR/<issuer>.pem and DIR/<case>.pem.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
days=(-days 3650)

key() {  # key NAME ALGORITHM [pkeyopt...]
  local name=$1 alg=$2; shift 2
  local opts=()
  for o in "$@"; do opts+=(-pkeyopt "$o"); done
  openssl genpkey -algorithm "$alg" "${opts[@]}" -out "$name.key" 2>/dev/null
}

ca() {  # ca NAME [signing options...]
  local name=$1; shift
  openssl req -x509 -new -key "$name.key" -subj "/CN=$name" "${days[@]}" "$@" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -out "$name.pem" 2>/dev/null
}

serial=1
signed() {  # signed CASE ISSUER SUBJECT_KEY [signing options...]; a CA when CASE starts with "ca-"
  local case=$1 issuer=$2 subject=$3; shift 3
  local ext=(-addext basicConstraints=critical,CA:FALSE -addext subjectAltName=DNS:localhost)
  [[ $case == ca-* ]] && ext=(-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign)
  openssl req -new -key "$subject.key" -subj "/CN=$case" -CA "$issuer.pem" -CAkey "$issuer.key" \
    -set_serial $((serial++)) "${days[@]}" "${ext[@]}" "$@" -out "$case.pem" 2>/dev/null
}


key leaf EC ec_paramgen_curve:P-256
key rsa2048 RSA rsa_keygen_bits:2048
key rsa1024 RSA rsa_keygen_bits:1024
key rsapss RSA-PSS rsa_keygen_bits:2048
key p256 EC ec_paramgen_curve:P-256
key p384 EC ec_paramgen_curve:P-384
key p521 EC ec_paramgen_curve:P-521
key k256 EC ec_paramgen_curve:secp256k1
key ed25519 ED25519
key ed448 ED448

ca rsa2048 -sha256
ca rsa1024 -sha256
ca rsapss -sha256
ca p256 -sha256
ca p384 -sha384
ca p521 -sha512
ca k256 -sha256
ca ed25519
ca ed448

pss() { echo -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:$1 -sigopt rsa_mgf1_md:$2; }

signed rsa-sha256 rsa2048 leaf -sha256
signed rsa-sha384 rsa2048 leaf -sha384
signed rsa-sha512 rsa2048 leaf -sha512
signed rsa-pss-sha256 rsa2048 leaf -sha256 $(pss 32 sha256)
signed rsa-pss-sha384 rsa2048 leaf -sha384 $(pss 48 sha384)
signed rsa-pss-sha512 rsa2048 leaf -sha512 $(pss 64 sha512)
signed p256-sha256 p256 leaf -sha256
signed p384-sha384 p384 leaf -sha384
signed p521-sha512 p521 leaf -sha512
signed p256-sha512 p256 leaf -sha512
signed ed25519-leaf ed25519 leaf
signed rsa-sha1 rsa2048 leaf -sha1
signed ed448-leaf ed448 leaf
signed rsa-pss-salt20 rsa2048 leaf -sha256 $(pss 20 sha256)
signed rsa1024-sha256 rsa1024 leaf -sha256
signed k256-sha256 k256 leaf -sha256
signed rsapss-key rsapss leaf -sha256 $(pss 32 sha256)
# Three levels: RSA root, P-256 intermediate, then a leaf; the intermediate once signed with SHA-1.
signed ca-p256-under-rsa rsa2048 p256 -sha256
cp p256.key ca-p256-under-rsa.key
signed three-levels ca-p256-under-rsa leaf -sha256
signed ca-p256-under-rsa-sha1 rsa2048 p256 -sha1
cp p256.key ca-p256-under-rsa-sha1.key
signed three-levels-sha1 ca-p256-under-rsa-sha1 leaf -sha256

# Private keys in DER: NAME.p8.der (PKCS#8), NAME.pkcs1.der (RSA) and NAME.sec1.der (EC).
key rsa2047 RSA rsa_keygen_bits:2047
key p224 EC ec_paramgen_curve:P-224
key x25519 X25519
for name in rsa2048 rsa2047 rsapss p256 p384 p521 k256 p224 ed25519 ed448 x25519; do
  openssl pkcs8 -topk8 -nocrypt -in "$name.key" -outform DER -out "$name.p8.der"
done
# DER output of pkey is the key type's own structure: RSAPrivateKey, ECPrivateKey.
openssl pkey -in rsa2048.key -outform DER -out rsa2048.pkcs1.der
for name in p256 p384 p521; do
  openssl pkey -in "$name.key" -outform DER -out "$name.sec1.der"
done
touch stamp
