// The five built-in groups, their run-once initialisers, the generic curve-method table and the
// thin dispatchers through it.
#include <cstring>

#include "fipsmodule/ec/curve_data.hpp"
#include "fipsmodule/ec/internal.hpp"
#include "fipsmodule/ec/p256-nistz.hpp"
#include "fipsmodule/ec/p224.hpp"
#include "fipsmodule/ec/p384.hpp"
#include "fipsmodule/ec/p521.hpp"
#include "internal/mem.hpp"

namespace orv_lc {

namespace {

// Constant description of one curve, from which ec_group_fill builds a group. The specs below are
// initialised by position, so the member order is part of the contract: several neighbours share a
// type, and a swap would compile and give a wrong curve.
struct CurveSpec {
  const char* name;
  int nid;
  // Only the first oid_len bytes count; the initialisers give five or eight, and the rest of the
  // array is zero.
  uint8_t oid[9];
  uint8_t oid_len;
  // Length in 64-bit words of each array the pointers below refer to: 4, 6 or 9. Byte counts come
  // from words * 8, so P-521 copies 72 bytes.
  size_t words;
  const uint64_t* p;
  const uint64_t* p_rr;
  uint64_t p_n0;
  const uint64_t* n;
  const uint64_t* n_rr;
  uint64_t n_n0;
  const uint64_t* gx;
  const uint64_t* gy;
  const uint64_t* one;
  const uint64_t* b;
  // True selects a = -3 and false a = 0; no other value of a can be expressed here.
  bool a_minus_three;
};

// Expands to ten initialisers, for the members p to b in exactly their declared order. Reordering
// either side means reordering the other.
#define ORV_EC_CURVE_WORDS(tag)                                                      \
  ec_curve_data::kP_##tag, ec_curve_data::kPRR_##tag, ec_curve_data::kPN0_##tag,     \
      ec_curve_data::kN_##tag, ec_curve_data::kNRR_##tag, ec_curve_data::kNN0_##tag, \
      ec_curve_data::kGx_##tag, ec_curve_data::kGy_##tag, ec_curve_data::kOne_##tag, \
      ec_curve_data::kB_##tag

const CurveSpec kSpecP224 = {
    "NIST P-224", kNidP224, {0x2b, 0x81, 0x04, 0x00, 0x21}, 5, 4, ORV_EC_CURVE_WORDS(p224), true};
const CurveSpec kSpecP256 = {"NIST P-256",
                             kNidP256,
                             {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07},
                             8,
                             4,
                             ORV_EC_CURVE_WORDS(p256),
                             true};
const CurveSpec kSpecP384 = {
    "NIST P-384", kNidP384, {0x2b, 0x81, 0x04, 0x00, 0x22}, 5, 6, ORV_EC_CURVE_WORDS(p384), true};
const CurveSpec kSpecP521 = {
    "NIST P-521", kNidP521, {0x2b, 0x81, 0x04, 0x00, 0x23}, 5, 9, ORV_EC_CURVE_WORDS(p521), true};
const CurveSpec kSpecSecp256k1 = {
    "secp256k1", kNidSecp256k1, {0x2b, 0x81, 0x04, 0x00, 0x0a}, 5, 4, ORV_EC_CURVE_WORDS(secp256k1),
    false};
#undef ORV_EC_CURVE_WORDS

// Fills a group from its spec for the given method. The field modulus has to be in place before
// the conversions and the field arithmetic further down, which read it through the group, and the
// constants must be in the method's representation before a is derived from them.
void ec_group_fill(EC_GROUP* g, const CurveSpec& spec, const EC_CURVE_METHOD* method) {
  g->display_name = spec.name;
  g->curve_nid = spec.nid;
  std::memcpy(g->oid, spec.oid, spec.oid_len);
  g->oid_len = spec.oid_len;
  ORV_LC_SYMBOL(bn_set_static_words)(&g->field.N, spec.p, spec.words);
  ORV_LC_SYMBOL(bn_set_static_words)(&g->field.RR, spec.p_rr, spec.words);
  g->field.n0[0] = spec.p_n0;
  g->field.n0[1] = 0;
  ORV_LC_SYMBOL(bn_set_static_words)(&g->order.N, spec.n, spec.words);
  ORV_LC_SYMBOL(bn_set_static_words)(&g->order.RR, spec.n_rr, spec.words);
  g->order.n0[0] = spec.n_n0;
  g->order.n0[1] = 0;
  g->method = method;
  // The generator points back at the record that contains it, so a bytewise copy of a group would
  // still refer to the source; ec_group_dup repairs this.
  g->generator.group = g;
  // Clearing first leaves the words above the curve's own length at zero, since the copies below
  // write just spec.words words.
  std::memset(&g->generator.raw, 0, sizeof(g->generator.raw));
  std::memcpy(g->generator.raw.X.words, spec.gx, spec.words * 8);
  std::memcpy(g->generator.raw.Y.words, spec.gy, spec.words * 8);
  std::memcpy(g->generator.raw.Z.words, spec.one, spec.words * 8);
  std::memset(&g->b, 0, sizeof(g->b));
  std::memcpy(g->b.words, spec.b, spec.words * 8);
  // The encoder doubles as the marker for the representation. A plain-integer method must install
  // exactly ec_felem_to_bytes, or its constants stay multiplied by R. The generic method has
  // another encoder, so a generic P-224 group keeps the Montgomery values while the built-in one
  // converts them.
  if (method->felem_to_bytes == ec_felem_to_bytes) {
    // A method on plain integers (P-224, P-521): the constants leave the Montgomery form.
    size_t w = spec.words;
    bn_from_mont_small(g->generator.raw.X.words, w, spec.gx, w, &g->field);
    bn_from_mont_small(g->generator.raw.Y.words, w, spec.gy, w, &g->field);
    // The stored R mod p turns into the number 1 here: for P-521, 2^55 divided by R = 2^576 is 1
    // mod p.
    bn_from_mont_small(g->generator.raw.Z.words, w, spec.one, w, &g->field);
    bn_from_mont_small(g->b.words, w, spec.b, w, &g->field);
  }
  std::memset(&g->a, 0, sizeof(g->a));
  if (spec.a_minus_three) {
    g->a_minus_three = 1;
    // Z already holds one in the method's own representation, so the steps below give -1, -2 and
    // then -3 in that same representation. Running them before the conversion above would leave a
    // in the wrong form for plain-integer methods.
    const EC_FELEM* one = &g->generator.raw.Z;
    ec_felem_neg(g, &g->a, one);
    ec_felem_sub(g, &g->a, &g->a, one);
    ec_felem_sub(g, &g->a, &g->a, one);
  } else {
    g->a_minus_three = 0;
  }
  g->has_order = 1;
  // Holds for all five specs, as each has n below p. A curve whose order is larger than its field
  // could not use this value.
  g->field_exceeds_order = 1;
  g->point_form = kEcPointUncompressed;
  // Together with a nonzero curve_nid, this marks a shared static record, which ec_group_dup
  // returns as it is and ec_group_free leaves alone.
  g->owned_copy = 0;
}

// Makes the static record, its once flag and its initialiser for one getter. The method getter is
// called inside the initialiser, so filling secp256k1 runs the generic table's initialiser too;
// that one has a flag of its own, so the nested call does not wait on itself.
#define ORV_EC_DEFINE_GROUP(getter, spec, method) \
  EC_GROUP g_##getter;                            \
  OnceFlag g_##getter##_once = PTHREAD_ONCE_INIT; \
  void getter##_init() { ec_group_fill(&g_##getter, spec, method()); }

ORV_EC_DEFINE_GROUP(ec_group_p224, kSpecP224, ec_curve_method_p224)
ORV_EC_DEFINE_GROUP(ec_group_p256, kSpecP256, ec_curve_method_p256)
ORV_EC_DEFINE_GROUP(ec_group_p384, kSpecP384, ec_curve_method_p384)
ORV_EC_DEFINE_GROUP(ec_group_p521, kSpecP521, ec_curve_method_p521)
ORV_EC_DEFINE_GROUP(ec_group_secp256k1, kSpecSecp256k1, ec_curve_method_mont)
#undef ORV_EC_DEFINE_GROUP

EC_CURVE_METHOD g_ec_method_mont;
OnceFlag g_ec_method_mont_once = PTHREAD_ONCE_INIT;

void ec_curve_method_init_mont() {
  EC_CURVE_METHOD* m = &g_ec_method_mont;
  m->get_affine = ec_mont_get_affine;
  m->jacobian_to_affine_batch = ec_mont_jacobian_to_affine_batch;
  m->add = ec_mont_add;
  m->dbl = ec_mont_dbl;
  m->mul = ec_mont_mul;
  m->mul_base = ec_mont_mul_base;
  m->mul_batch = ec_mont_mul_batch;
  // Left null, so code that wants this entry has to test it before calling; the batch form on the
  // next line is present.
  m->mul_public = nullptr;
  m->mul_public_batch = ORV_LC_SYMBOL(ec_GFp_mont_mul_public_batch);
  m->init_precomp = ec_mont_init_precomp;
  m->mul_precomp = ec_mont_mul_precomp;
  m->felem_mul = ec_felem_mont_mul;
  m->felem_sqr = ec_felem_mont_sqr;
  m->felem_to_bytes = ec_felem_to_bytes_mont;
  m->felem_from_bytes = ec_felem_from_bytes_mont;
  m->felem_reduce = ec_felem_reduce_mont;
  m->felem_exp = ec_felem_exp_mont;
  m->scalar_inv0_montgomery = ec_scalar_inv_mont;
  m->scalar_to_montgomery_inv_vartime = ec_scalar_to_montgomery_inv_vartime_generic;
  m->cmp_x_coordinate = ec_mont_cmp_x_coordinate;
}

// Holds getters, not groups, so walking the list fills only the groups whose getter is called.
const EcGroupGetter kBuiltinGroups[kEcBuiltinCurveCount] = {
    ec_group_p224, ec_group_p256, ec_group_p384, ec_group_p521, ec_group_secp256k1};

}  // namespace

// The table is filled once and its address stays the same, which lets ec_group_compare tell
// methods apart by pointer.
const EC_CURVE_METHOD* ec_curve_method_mont() {
  run_once(&g_ec_method_mont_once, ec_curve_method_init_mont);
  return &g_ec_method_mont;
}

// P-224, P-256, P-384 and P-521 run on methods of their own; secp256k1 on the generic method.
const EC_GROUP* ec_group_p224() {
  // The first call fills the record; later calls return the same address. The other getters below
  // work the same way.
  run_once(&g_ec_group_p224_once, ec_group_p224_init);
  return &g_ec_group_p224;
}
const EC_GROUP* ec_group_p256() {
  run_once(&g_ec_group_p256_once, ec_group_p256_init);
  return &g_ec_group_p256;
}
const EC_GROUP* ec_group_p384() {
  run_once(&g_ec_group_p384_once, ec_group_p384_init);
  return &g_ec_group_p384;
}
const EC_GROUP* ec_group_p521() {
  run_once(&g_ec_group_p521_once, ec_group_p521_init);
  return &g_ec_group_p521;
}
const EC_GROUP* ec_group_secp256k1() {
  run_once(&g_ec_group_secp256k1_once, ec_group_secp256k1_init);
  return &g_ec_group_secp256k1;
}

// The list has no end marker; a caller must stop after kEcBuiltinCurveCount entries.
const EcGroupGetter* ec_builtin_group_list() { return kBuiltinGroups; }

// Builds a heap group for a built-in curve that runs on the generic Montgomery method, so results
// can be compared with the curve's own method. The caller releases it with ec_group_free. Null
// means an unknown nid, which also records an error, or a failed allocation.
EC_GROUP* ec_group_new_generic_for_testing(int nid) {
  const CurveSpec* spec = nullptr;
  switch (nid) {
    case kNidP224:
      spec = &kSpecP224;
      break;
    case kNidP256:
      spec = &kSpecP256;
      break;
    case kNidP384:
      spec = &kSpecP384;
      break;
    case kNidP521:
      spec = &kSpecP521;
      break;
    case kNidSecp256k1:
      spec = &kSpecSecp256k1;
      break;
    default:
      EC_PUT_ERROR(ec_reason::kUnknownGroup);
      return nullptr;
  }
  auto* g = static_cast<EC_GROUP*>(mem_alloc_zeroed(sizeof(EC_GROUP)));
  if (g == nullptr) return nullptr;
  ec_group_fill(g, *spec, ec_curve_method_mont());
  // A heap record that still names its curve: duplicating and freeing treat it as a copy.
  g->owned_copy = 1;
  return g;
}

// Returns the shared static group, which the caller need not free. An unknown nid records an error
// and gives null.
const EC_GROUP* ec_group_by_nid(int nid) {
  switch (nid) {
    case kNidP256:
      return ec_group_p256();
    case kNidP224:
      return ec_group_p224();
    case kNidSecp256k1:
      return ec_group_secp256k1();
    case kNidP384:
      return ec_group_p384();
    case kNidP521:
      return ec_group_p521();
    default:
      EC_PUT_ERROR(ec_reason::kUnknownGroup);
      return nullptr;
  }
}

// Matches these four short names exactly, including case. Anything else gives 0 without recording
// an error, and so do the display name "NIST P-256" and "secp256k1".
int ec_curve_nid_from_name(const char* name) {
  if (name == nullptr) return 0;
  if (std::strcmp(name, "P-224") == 0) return kNidP224;
  if (std::strcmp(name, "P-256") == 0) return kNidP256;
  if (std::strcmp(name, "P-384") == 0) return kNidP384;
  if (std::strcmp(name, "P-521") == 0) return kNidP521;
  return 0;
}

// Counts significant bits, not storage: P-224 gives 224 although its order occupies four words.
unsigned ec_group_order_bits(const EC_GROUP* group) {
  return ORV_LC_SYMBOL(BN_num_bits)(&group->order.N);
}
unsigned ec_group_field_bits(const EC_GROUP* group) {
  return ORV_LC_SYMBOL(BN_num_bits)(&group->field.N);
}
// Rounded up to whole bytes, so the 521-bit field takes 66.
size_t ec_group_field_len(const EC_GROUP* group) { return BN_num_bytes(&group->field.N); }
int ec_group_curve_nid(const EC_GROUP* group) { return group->curve_nid; }
const EC_POINT* ec_group_generator(const EC_GROUP* group) {
  return group->has_order ? &group->generator : nullptr;
}
// One in the group's own representation: 1 for plain-integer methods, R mod p for Montgomery ones.
// It must not be passed to a group that uses the other form.
const EC_FELEM* ec_group_one(const EC_GROUP* group) { return &group->generator.raw.Z; }

// Each output may be null to skip it. On failure the result is 0, and outputs handled earlier may
// already have been written.
int ec_group_get_curve(const EC_GROUP* group, BN_VALUE* p, BN_VALUE* a, BN_VALUE* b) {
  if (p != nullptr && bn_copy_value(p, &group->field.N) == nullptr) return 0;
  if (a != nullptr && !ec_felem_to_bignum(group, a, &group->a)) return 0;
  if (b != nullptr && !ec_felem_to_bignum(group, b, &group->b)) return 0;
  return 1;
}

int ec_group_get_curve_ctx(const EC_GROUP* group, BN_VALUE* p, BN_VALUE* a, BN_VALUE* b, BN_CTX*) {
  return ec_group_get_curve(group, p, a, b);
}

// A static named group is returned itself with const cast away, so the result must not be
// modified. Other groups get a separate heap record, to be released with ec_group_free; null input
// or a failed allocation gives null.
EC_GROUP* ec_group_dup(const EC_GROUP* group) {
  if (group == nullptr) return nullptr;
  if (!group->owned_copy && group->curve_nid != 0) return const_cast<EC_GROUP*>(group);
  auto* copy = static_cast<EC_GROUP*>(mem_duplicate(group, sizeof(EC_GROUP)));
  if (copy == nullptr) return nullptr;
  copy->generator.group = copy;
  // After the bytewise copy both parameter sets still refer to the source's numbers. Both are
  // reset before either is copied, so that if the first copy fails, ec_group_free does not clear
  // numbers belonging to the source.
  bn_mont_params_init(&copy->order);
  bn_mont_params_init(&copy->field);
  copy->owned_copy = 1;
  if (bn_mont_params_copy(&copy->order, &group->order) == nullptr ||
      bn_mont_params_copy(&copy->field, &group->field) == nullptr) {
    ec_group_free(copy);
    return nullptr;
  }
  return copy;
}

void ec_group_free(EC_GROUP* group) {
  // Null and static named groups are ignored, so callers can free what ec_group_dup returned
  // without knowing which kind it was. An unnamed group is released whatever its owned_copy says,
  // so it must live on the heap.
  if (group == nullptr || (!group->owned_copy && group->curve_nid != 0)) return;
  bn_mont_params_clear(&group->order);
  bn_mont_params_clear(&group->field);
  mem_free(group);
}

// Returns 0 for equal and 1 for different, like a comparison and not like a predicate.
int ec_group_compare(const EC_GROUP* a, const EC_GROUP* b, BN_CTX*) {
  if (a == b) return 0;
  if (a->curve_nid != b->curve_nid) return 1;
  // A shared name is enough, even if the methods differ. A generic P-224 group thus equals the
  // built-in one although their field elements are stored differently, so equality does not make
  // elements interchangeable.
  if (a->curve_nid != 0) return 0;
  // Groups without a name: compare what defines them.
  if (a->method != b->method || a->has_order != b->has_order ||
      ORV_LC_SYMBOL(BN_cmp)(&a->field.N, &b->field.N) != 0 || !ec_felem_equal(a, &a->a, &b->a) ||
      !ec_felem_equal(a, &a->b, &b->b)) {
    return 1;
  }
  // Testing a alone is enough, because differing has_order values were already rejected above. The
  // same earlier check ensures both groups use one method before elements of b are compared under
  // a.
  if (a->has_order && (ORV_LC_SYMBOL(BN_cmp)(&a->order.N, &b->order.N) != 0 ||
                       !ec_jacobian_equal(a, &a->generator.raw, &b->generator.raw))) {
    return 1;
  }
  return 0;
}

// ---- dispatchers -----------------------------------------------------------------------------

int ec_jacobian_to_affine(const EC_GROUP* group, EC_AFFINE_POINT* out, const EC_JACOBIAN_POINT* p) {
  return group->method->get_affine(group, p, &out->X, &out->Y);
}

int ec_jacobian_to_affine_batch(const EC_GROUP* group, EC_AFFINE_POINT* out,
                                const EC_JACOBIAN_POINT* in, size_t num) {
  // The batch conversion is the one entry these dispatchers treat as optional. The others call
  // straight through, so a method table must set every one of them.
  if (group->method->jacobian_to_affine_batch == nullptr) {
    EC_PUT_ERROR(ec_reason::kWrongState);
    return 0;
  }
  return group->method->jacobian_to_affine_batch(group, out, in, num);
}

void ec_group_felem_to_bytes(const EC_GROUP* group, uint8_t* out, size_t* out_len,
                             const EC_FELEM* in) {
  group->method->felem_to_bytes(group, out, out_len, in);
}

int ec_group_felem_from_bytes(const EC_GROUP* group, EC_FELEM* out, const uint8_t* in, size_t len) {
  return group->method->felem_from_bytes(group, out, in, len);
}

void ec_scalar_inv_montgomery(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a) {
  // The constant-time test runs this entry on secret scalars for all five built-in groups, so an
  // implementation must not branch or index memory on the value of a.
  group->method->scalar_inv0_montgomery(group, r, a);
}

int ec_scalar_to_montgomery_inv_vartime(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a) {
  return group->method->scalar_to_montgomery_inv_vartime(group, r, a);
}

int ec_cmp_x_coordinate(const EC_GROUP* group, const EC_JACOBIAN_POINT* p, const EC_SCALAR* r) {
  return group->method->cmp_x_coordinate(group, p, r);
}

}  // namespace orv_lc

const BN_VALUE* ORV_LC_SYMBOL(EC_GROUP_get0_order)(const orv_lc::EC_GROUP* group) {
  // The group must have an order. The returned pointer refers into the group and is valid only as
  // long as the group is.
  ORV_LC_ASSERT(group->has_order);
  return &group->order.N;
}
