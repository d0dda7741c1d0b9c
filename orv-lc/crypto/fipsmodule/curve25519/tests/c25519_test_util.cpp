/*
 * Converts test data between hex, bytes and 64-bit words, probes the CPU, and computes
 * edwards25519 points on OpenSSL big numbers as a reference for other implementations. A point
 * enters through ref_from, which reduces its coordinates, passes through ref_add or ref_mul, and
 * leaves through ref_to as four-word coordinates. The modular helpers share one scratch context
 * per thread and the constant p. Results of the BN calls are not checked, so callers must supply
 * well-formed input.
 */
#include "fipsmodule/curve25519/tests/c25519_test_util.hpp"

#include <cpuid.h>

namespace orv_lc::c25519_test {

// "0aff" gives {0x0a, 0xff}. An odd last digit is dropped, and a pair that does not start as a
// number makes std::stoi throw.
Bytes from_hex(const std::string& hex) {
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = std::stoi(hex.substr(2 * i, 2), nullptr, 16);
  return out;
}

std::string to_hex(const uint8_t* data, size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < len; ++i) {
    s += kDigits[data[i] >> 4];
    s += kDigits[data[i] & 15];
  }
  return s;
}

bool host_has_mulx() {
  unsigned a, b, c, d;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  // 0x80100 is bit 8 (BMI2) plus bit 19 (ADX) of EBX in CPUID leaf 7; both must be set, hence the
  // comparison with the whole mask.
  return (b & 0x80100) == 0x80100;
}

Bn bn_of_words(const uint64_t* w, size_t n) {
  std::vector<uint8_t> le(8 * n);
  // Copying words as bytes gives little-endian order only because the host is little-endian x86.
  std::memcpy(le.data(), w, le.size());
  return Bn(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr));
}

// The value must fit in 8 * n bytes; a shorter one is padded with zeros in the high words.
void words_of_bn(uint64_t* w, size_t n, const BIGNUM* b) {
  std::vector<uint8_t> le(8 * n);
  BN_bn2lebinpad(b, le.data(), static_cast<int>(le.size()));
  std::memcpy(w, le.data(), le.size());
}

Bn bn_hex(const char* hex) {
  BIGNUM* b = nullptr;
  BN_hex2bn(&b, hex);
  return Bn(b);
}

// The static keeps ownership, so callers must not free the pointer.
const BIGNUM* bn_p() {
  static Bn p = bn_hex("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed");
  return p.get();
}
const BIGNUM* bn_l() {
  static Bn l = bn_hex("1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed");
  return l.get();
}

namespace {

struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// A BN_CTX must not be used by two threads at once, so each thread gets its own, freed at thread
// exit.
BN_CTX* ctx() {
  thread_local std::unique_ptr<BN_CTX, CtxFree> c(BN_CTX_new());
  return c.get();
}

Bn mod_mul(const BIGNUM* a, const BIGNUM* b) {
  Bn r(BN_new());
  BN_mod_mul(r.get(), a, b, bn_p(), ctx());
  return r;
}

Bn mod_add(const BIGNUM* a, const BIGNUM* b) {
  Bn r(BN_new());
  BN_mod_add(r.get(), a, b, bn_p(), ctx());
  return r;
}

// Multiples of p have no inverse, so the argument must be nonzero mod p.
Bn mod_inv(const BIGNUM* a) {
  Bn r(BN_new());
  BN_mod_inverse(r.get(), a, bn_p(), ctx());
  return r;
}

Bn bn_d() {
  // d = -121665 / 121666 mod p.
  Bn n = bn_hex("1DB41"), m = bn_hex("1DB42");
  Bn q = mod_mul(n.get(), mod_inv(m.get()).get());
  Bn r(BN_new());
  // p - q is -q mod p, which supplies the minus sign of d.
  BN_mod_sub(r.get(), bn_p(), q.get(), bn_p(), ctx());
  return r;
}

Bn copy(const BIGNUM* a) { return Bn(BN_dup(a)); }

}  // namespace

Bn bn_mod(const BIGNUM* a, const BIGNUM* m) {
  Bn r(BN_new());
  BN_nnmod(r.get(), a, m, ctx());
  return r;
}

RefPoint ref_neutral() { return {bn_hex("0"), bn_hex("1")}; }

RefPoint ref_base() {
  return {bn_hex("216936D3CD6E53FEC0A4E231FDD6DC5C692CC7609525A7B2C9562D608F25D51A"),
          bn_hex("6666666666666666666666666666666666666666666666666666666666666658")};
}

// Coordinates may arrive unreduced: words holding p + 1 become 1.
RefPoint ref_from(const EDWARDS_AFFINE_POINT& p) {
  return {bn_mod(bn_of_words(p.x, 4).get(), bn_p()), bn_mod(bn_of_words(p.y, 4).get(), bn_p())};
}

// The affine law also covers doubling and the neutral point, because d is not a square and so
// neither denominator vanishes for points on the curve.
RefPoint ref_add(const RefPoint& a, const RefPoint& b) {
  static Bn d = bn_d();
  Bn x1y2 = mod_mul(a.x.get(), b.y.get()), x2y1 = mod_mul(b.x.get(), a.y.get());
  Bn y1y2 = mod_mul(a.y.get(), b.y.get()), x1x2 = mod_mul(a.x.get(), b.x.get());
  Bn t = mod_mul(d.get(), mod_mul(x1x2.get(), y1y2.get()).get());
  Bn one = bn_hex("1");
  Bn den_x = mod_add(one.get(), t.get());
  Bn den_y(BN_new());
  BN_mod_sub(den_y.get(), one.get(), t.get(), bn_p(), ctx());
  RefPoint r;
  r.x = mod_mul(mod_add(x1y2.get(), x2y1.get()).get(), mod_inv(den_x.get()).get());
  r.y = mod_mul(mod_add(y1y2.get(), x1x2.get()).get(), mod_inv(den_y.get()).get());
  return r;
}

namespace {

// Projective (X : Y : Z) with x = X/Z, y = Y/Z; the unified addition of the twisted Edwards curve
// with a = -1 in projective form, so that only the final conversion inverts.
struct RefProj {
  Bn X, Y, Z;
};

Bn msub(const BIGNUM* a, const BIGNUM* b) {
  Bn r(BN_new());
  BN_mod_sub(r.get(), a, b, bn_p(), ctx());
  return r;
}

RefProj proj_add(const RefProj& p, const RefProj& q) {
  static Bn d = bn_d();
  Bn A = mod_mul(p.Z.get(), q.Z.get());
  Bn B = mod_mul(A.get(), A.get());
  Bn C = mod_mul(p.X.get(), q.X.get());
  Bn D = mod_mul(p.Y.get(), q.Y.get());
  Bn E = mod_mul(d.get(), mod_mul(C.get(), D.get()).get());
  Bn F = msub(B.get(), E.get());
  Bn G = mod_add(B.get(), E.get());
  // One product replaces two: s - C - D leaves X1 Y2 + X2 Y1.
  Bn s = mod_mul(mod_add(p.X.get(), p.Y.get()).get(), mod_add(q.X.get(), q.Y.get()).get());
  // X3 = A F ((X1 + Y1)(X2 + Y2) - C - D); Y3 = A G (D + C) for a = -1; Z3 = F G.
  Bn x3 =
      mod_mul(mod_mul(A.get(), F.get()).get(), msub(msub(s.get(), C.get()).get(), D.get()).get());
  Bn y3 = mod_mul(mod_mul(A.get(), G.get()).get(), mod_add(D.get(), C.get()).get());
  return {std::move(x3), std::move(y3), mod_mul(F.get(), G.get())};
}

}  // namespace

RefPoint ref_mul(const uint64_t k[4], const RefPoint& p) {
  // Starting from the neutral point (0 : 1 : 1) lets leading zero bits double it harmlessly. For k
  // = 5 (binary 101) the accumulator then goes P, 2P, 4P + P.
  RefProj acc = {bn_hex("0"), bn_hex("1"), bn_hex("1")};
  // RefPoint owns its numbers and p is const, so they are duplicated, with Z = 1.
  RefProj base = {copy(p.x.get()), copy(p.y.get()), bn_hex("1")};
  for (int bit = 255; bit >= 0; --bit) {
    acc = proj_add(acc, acc);
    if ((k[bit / 64] >> (bit % 64)) & 1) acc = proj_add(acc, base);
  }
  Bn zi = mod_inv(acc.Z.get());
  return {mod_mul(acc.X.get(), zi.get()), mod_mul(acc.Y.get(), zi.get())};
}

void ref_to(EDWARDS_AFFINE_POINT* out, const RefPoint& p) {
  words_of_bn(out->x, 4, p.x.get());
  words_of_bn(out->y, 4, p.y.get());
}

}  // namespace orv_lc::c25519_test
