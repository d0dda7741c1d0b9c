// OpenSSL's libcrypto as an independent reference for the DSA and DH tests (kept in its own unit,
// openssl_ref.cpp, so that OpenSSL's names stay apart from the library's). Numbers pass as
// big-endian bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace orv_lc::ref {

using Bytes = std::vector<uint8_t>;

// 1 prime, 0 composite (BN_check_prime).
int is_prime(const Bytes& n);
// g^e mod m.
Bytes mod_exp(const Bytes& g, const Bytes& e, const Bytes& m);
// (a - 1) mod q == 0.
bool divides_minus_one(const Bytes& q, const Bytes& a);

// A DER DSA signature of `digest` with x; empty on failure.
Bytes dsa_sign(const Bytes& p, const Bytes& q, const Bytes& g, const Bytes& x, const Bytes& digest);
// 1 valid, 0 invalid, -1 error.
int dsa_verify(const Bytes& p, const Bytes& q, const Bytes& g, const Bytes& y, const Bytes& digest,
               const Bytes& sig);
// A fresh key pair on the parameters; false when OpenSSL refuses them.
bool dsa_generate_key(const Bytes& p, const Bytes& q, const Bytes& g, Bytes* x, Bytes* y);
// i2d_DSAparams, i2d_PUBKEY and the PKCS #8 PrivateKeyInfo of a DSA key.
Bytes dsa_params_der(const Bytes& p, const Bytes& q, const Bytes& g);
Bytes dsa_spki_der(const Bytes& p, const Bytes& q, const Bytes& g, const Bytes& y);
Bytes dsa_pkcs8_der(const Bytes& p, const Bytes& q, const Bytes& g, const Bytes& x, const Bytes& y);

// A fresh DH key pair on (p, g).
bool dh_generate_key(const Bytes& p, const Bytes& g, Bytes* x, Bytes* y);
// The shared secret of x with the peer value, minimal (DH_compute_key) or padded.
Bytes dh_compute(const Bytes& p, const Bytes& g, const Bytes& x, const Bytes& peer, bool padded);
// i2d_DHparams of (p, g) with the private-value length (0: none).
Bytes dh_params_der(const Bytes& p, const Bytes& g, long length);

}  // namespace orv_lc::ref
