// Point octet strings: uncompressed (0x04), compressed (0x02/0x03), hybrid (0x06/0x07) and the
// point at infinity (0x00).
#include <cstring>

#include "fipsmodule/ec/internal.hpp"
#include "internal/err.hpp"

namespace orv_lc {

// The field width comes from the byte size of the group's prime. A 28-byte field gives 1 + 28 = 29
// octets compressed and 1 + 56 = 57 uncompressed or hybrid. An unknown form queues an error and
// returns 0, which ec_point_to_bytes takes as its signal to stop.
size_t ec_point_byte_len(const EC_GROUP* group, int form) {
  size_t field_len = BN_num_bytes(&group->field.N);
  switch (form) {
    case kEcPointCompressed:
      return 1 + field_len;
    case kEcPointUncompressed:
    case kEcPointHybrid:
      return 1 + 2 * field_len;
    default:
      EC_PUT_ERROR(ec_reason::kInvalidForm);
      return 0;
  }
}

// With a null out this returns the length the encoding needs, and room is not looked at. Otherwise
// it writes the octets and returns their count. In both uses 0 means failure.
size_t ec_point_to_octets(const EC_GROUP* group, const EC_POINT* point, int form, uint8_t* out,
                          size_t room, BN_CTX*) {
  if (ec_group_compare(group, point->group, nullptr) != 0) {
    EC_PUT_ERROR(ec_reason::kIncompatibleObjects);
    return 0;
  }
  // Infinity has no affine coordinates, so it is dealt with before the conversion. It takes one
  // zero octet whatever form was asked for, so form goes unchecked on this path.
  if (ec_jacobian_is_infinity(group, &point->raw)) {
    if (out == nullptr) return 1;
    if (room < 1) {
      EC_PUT_ERROR(ec_reason::kBufferTooSmall);
      return 0;
    }
    out[0] = 0;
    return 1;
  }
  if (out == nullptr) return ec_point_byte_len(group, form);
  EC_AFFINE_POINT affine;
  if (!ec_jacobian_to_affine(group, &affine, &point->raw)) return 0;
  return ec_point_to_bytes(group, &affine, form, out, room);
}

int ec_point_from_uncompressed(const EC_GROUP* group, EC_AFFINE_POINT* out, const uint8_t* in,
                               size_t len) {
  size_t field_len = BN_num_bytes(&group->field.N);
  // The length is tested first, so in[0] is not read from empty input. The whole prefix is
  // compared, which turns down 0x05.
  if (len != 1 + 2 * field_len || in[0] != 0x04) {
    EC_PUT_ERROR(ec_reason::kInvalidEncoding);
    return 0;
  }
  EC_FELEM x, y;
  if (!ec_group_felem_from_bytes(group, &x, in + 1, field_len) ||
      !ec_group_felem_from_bytes(group, &y, in + 1 + field_len, field_len)) {
    return 0;
  }
  return ec_affine_from_felems(group, out, &x, &y);
}

namespace {

// Same layout as the uncompressed form, but the low bit of the prefix must repeat the parity of y,
// found in the last octet: 0x07 needs an odd last octet. The other prefix bits are left to
// ec_point_decode_octets, which tests them before calling.
int ec_point_from_hybrid(const EC_GROUP* group, EC_AFFINE_POINT* out, const uint8_t* in,
                         size_t len) {
  size_t field_len = BN_num_bytes(&group->field.N);
  if (len != 1 + 2 * field_len || (in[0] & 1) != (in[len - 1] & 1)) {
    EC_PUT_ERROR(ec_reason::kInvalidEncoding);
    return 0;
  }
  EC_FELEM x, y;
  if (!ec_group_felem_from_bytes(group, &x, in + 1, field_len) ||
      !ec_group_felem_from_bytes(group, &y, in + 1 + field_len, field_len)) {
    return 0;
  }
  return ec_affine_from_felems(group, out, &x, &y);
}

}  // namespace

// Rebuilds y from x by solving y^2 = x^3 + a x + b modulo the field prime p, then takes the root
// whose parity equals y_bit. x must lie in [0, p). With a null ctx a temporary one is created and
// freed here.
int ec_point_set_compressed_coordinates(const EC_GROUP* group, EC_POINT* point, const BN_VALUE* x,
                                        int y_bit, BN_CTX* ctx) {
  if (ec_group_compare(group, point->group, nullptr) != 0) {
    EC_PUT_ERROR(ec_reason::kIncompatibleObjects);
    return 0;
  }
  const BN_VALUE* field = &group->field.N;
  if (BN_is_negative(x) || ORV_LC_SYMBOL(BN_cmp)(x, field) >= 0) {
    EC_PUT_ERROR(ec_reason::kInvalidCompressedPoint);
    return 0;
  }
  // Cleared so that the cause of a square-root failure can be read back below.
  err_clear_queue();
  BN_CTX* new_ctx = nullptr;
  if (ctx == nullptr) {
    ctx = new_ctx = bn_ctx_create();
    if (ctx == nullptr) return 0;
  }
  // A nonzero y_bit of whatever size becomes 1, so that it can be compared directly with BN_is_odd
  // below.
  y_bit = y_bit != 0;
  int ret = 0;
  bn_ctx_begin_frame(ctx);
  BN_VALUE* tmp1 = bn_ctx_take(ctx);
  BN_VALUE* tmp2 = bn_ctx_take(ctx);
  BN_VALUE* a = bn_ctx_take(ctx);
  BN_VALUE* b = bn_ctx_take(ctx);
  BN_VALUE* y = bn_ctx_take(ctx);
  if (y == nullptr || !ec_group_get_curve(group, nullptr, a, b) ||
      !bn_mod_square(tmp2, x, field, ctx) || !bn_mod_mul_plain(tmp1, tmp2, x, field, ctx)) {
    goto done;
  }
  // tmp1 holds x^3 here. When a = -3, the term a x is formed as 2x + x and subtracted, which
  // avoids a multiplication. Both branches leave x^3 + a x in tmp1.
  if (group->a_minus_three) {
    if (!bn_mod_double_reduced(tmp2, x, field, ctx) ||
        !bn_mod_add_reduced(tmp2, tmp2, x, field, ctx) ||
        !bn_mod_sub_reduced(tmp1, tmp1, tmp2, field, ctx)) {
      goto done;
    }
  } else {
    if (!bn_mod_mul_plain(tmp2, a, x, field, ctx) ||
        !bn_mod_add_reduced(tmp1, tmp1, tmp2, field, ctx)) {
      goto done;
    }
  }
  if (!bn_mod_add_reduced(tmp1, tmp1, b, field, ctx)) goto done;
  if (bn_mod_square_root(y, tmp1, field, ctx) == nullptr) {
    // An x for which no curve point exists shows up as BN_R_NOT_A_SQUARE. That is bad input rather
    // than an arithmetic failure, so the bignum error is replaced by the curve's own. Other causes
    // stay queued beneath the error added here.
    uint32_t code = err_peek_newest_code();
    if (err_lib_of(code) == err_lib::kBn && err_reason_of(code) == BN_R_NOT_A_SQUARE) {
      err_clear_queue();
      EC_PUT_ERROR(ec_reason::kInvalidCompressedPoint);
    } else {
      EC_PUT_ERROR(3);
    }
    goto done;
  }
  // The roots are y and p - y, and since p is odd they differ in parity. With p = 23 and y = 4,
  // y_bit 1 gives 19. Zero is its own negative, so y = 0 with y_bit 1 matches no point and is
  // rejected.
  if (y_bit != BN_is_odd(y)) {
    if (ORV_LC_SYMBOL(BN_is_zero)(y)) {
      EC_PUT_ERROR(ec_reason::kInvalidCompressionBit);
      goto done;
    }
    if (!bn_sub_magnitudes_trim(y, field, y)) goto done;
  }
  if (y_bit != BN_is_odd(y)) {
    EC_PUT_ERROR(ec_reason::kInternalError);
    goto done;
  }
  ret = ec_point_set_affine_coordinates(group, point, x, y);

// The frame is closed before its context is freed. new_ctx is null when the caller supplied ctx,
// and the free then does nothing.
done:
  bn_ctx_end_frame(ctx);
  ORV_LC_SYMBOL(BN_CTX_free)(new_ctx);
  return ret;
}

// Dispatches on the first octet with its low bit masked off, so that 0x02 and 0x03 share a branch,
// as do 0x06 and 0x07. The infinity, uncompressed and hybrid paths do not compare point's group
// with group, so the caller must have matched them, as ec_point_from_octets does.
int ec_point_decode_octets(const EC_GROUP* group, EC_POINT* point, const uint8_t* in, size_t len,
                           BN_CTX* ctx) {
  if (len == 0) {
    EC_PUT_ERROR(ec_reason::kBufferTooSmall);
    return 0;
  }
  uint8_t first = in[0];
  if (first == 0) {
    if (len != 1) {
      EC_PUT_ERROR(ec_reason::kInvalidEncoding);
      return 0;
    }
    ec_jacobian_set_infinity(&point->raw);
    return 1;
  }
  if ((first & ~1) == 0x04 || (first & ~1) == 0x06) {
    EC_AFFINE_POINT affine;
    int ok = (first & ~1) == 0x04 ? ec_point_from_uncompressed(group, &affine, in, len)
                                  : ec_point_from_hybrid(group, &affine, in, len);
    if (!ok) {
      // A failed decode leaves the generator in point instead of its previous contents, so a
      // caller that overlooks the return value still holds a point of the group.
      ec_jacobian_set_generator(group, &point->raw);
      return 0;
    }
    ec_affine_to_jacobian(group, &point->raw, &affine);
    return 1;
  }
  size_t field_len = BN_num_bytes(&group->field.N);
  if ((first & ~1) != 0x02 || len != 1 + field_len) {
    EC_PUT_ERROR(ec_reason::kInvalidEncoding);
    return 0;
  }
  BN_CTX* new_ctx = nullptr;
  if (ctx == nullptr) {
    ctx = new_ctx = bn_ctx_create();
    if (ctx == nullptr) return 0;
  }
  int ret = 0;
  bn_ctx_begin_frame(ctx);
  BN_VALUE* x = bn_ctx_take(ctx);
  if (x != nullptr && ORV_LC_SYMBOL(BN_bin2bn)(in + 1, field_len, x) != nullptr) {
    // An x of p or more is refused rather than reduced; otherwise x and x + p could both encode
    // the same point.
    if (ORV_LC_SYMBOL(BN_ucmp)(x, &group->field.N) >= 0) {
      EC_PUT_ERROR(ec_reason::kInvalidEncoding);
    } else {
      ret = ec_point_set_compressed_coordinates(group, point, x, first & 1, ctx);
    }
  }
  bn_ctx_end_frame(ctx);
  ORV_LC_SYMBOL(BN_CTX_free)(new_ctx);
  return ret;
}

int ec_point_from_octets(const EC_GROUP* group, EC_POINT* point, const uint8_t* in, size_t len,
                         BN_CTX* ctx) {
  if (ec_group_compare(group, point->group, nullptr) != 0) {
    EC_PUT_ERROR(ec_reason::kIncompatibleObjects);
    return 0;
  }
  return ec_point_decode_octets(group, point, in, len, ctx);
}

}  // namespace orv_lc

size_t ORV_LC_SYMBOL(ec_point_to_bytes)(const orv_lc::EC_GROUP* group,
                                        const orv_lc::EC_AFFINE_POINT* point, int form,
                                        uint8_t* out, size_t room) {
  using namespace orv_lc;
  size_t len = ec_point_byte_len(group, form);
  if (len == 0) return 0;
  if (room < len) {
    EC_PUT_ERROR(ec_reason::kBufferTooSmall);
    return 0;
  }
  size_t field_len;
  ec_group_felem_to_bytes(group, out + 1, &field_len, &point->X);
  ORV_LC_ASSERT(field_len == BN_num_bytes(&group->field.N));
  if (form == kEcPointUncompressed) {
    ec_group_felem_to_bytes(group, out + 1 + field_len, &field_len, &point->Y);
    out[0] = static_cast<uint8_t>(form);
  } else {
    // y goes through a local buffer because its parity is needed for the prefix even when the
    // compressed form stores no y. The octets are big-endian, so the last one carries the parity:
    // compressed with an odd y gives 2 + 1 = 3.
    uint8_t y_buf[EC_MAX_BYTES];
    ec_group_felem_to_bytes(group, y_buf, &field_len, &point->Y);
    out[0] = static_cast<uint8_t>(form + (y_buf[field_len - 1] & 1));
    if (form == kEcPointHybrid) std::memcpy(out + 1 + field_len, y_buf, field_len);
  }
  return len;
}
