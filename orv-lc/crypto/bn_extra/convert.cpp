// Hexadecimal and decimal text to big numbers, and the padded write into a byte builder.
#include <cstring>

#include "fipsmodule/bn/internal.hpp"
#include "internal/bytestring.hpp"
#include "internal/mem.hpp"

namespace orv_lc {

namespace {

using DigitTest = int (*)(int c);

int is_hex(int c) { return char_is_hex_digit(c); }
int is_dec(int c) { return char_is_decimal_digit(c); }

int decode_hex_digits(BN_VALUE* bn, const char* in, int digits) {
  // This bound keeps digits * 4 at or below 0x7ffffffc bits, which still fits in an int.
  if (digits > 0x1fffffff) {
    BN_PUT_ERROR(BN_R_BIGNUM_TOO_LONG);
    return 0;
  }
  if (!bn_grow_bits(bn, static_cast<uint64_t>(digits) * 4)) return 0;
  int words = 0;
  while (digits > 0) {
    // Words are filled from the least significant end, so each pass takes the last 16 characters
    // not yet read. With 17 digits, the first pass packs in[1] to in[16] into d[0] and the second
    // puts in[0] alone into d[1].
    int todo = digits < 16 ? digits : 16;
    BN_ULONG word = 0;
    for (int j = todo; j > 0; j--) {
      uint8_t v = 0;
      hex_digit_value(&v, in[digits - j]);
      word = (word << 4) | v;
    }
    BN_ASSERT(words < bn->dmax);
    bn->d[words++] = word;
    digits -= todo;
  }
  bn->width = words;
  return 1;
}

int decode_dec_digits(BN_VALUE* bn, const char* in, int digits) {
  // Groups of 19 digits (10^19 fits a word); the first group takes the remainder.
  int first = digits % 19;
  if (first == 0) first = 19;
  BN_ULONG group = 0;
  int in_group = 0;
  int group_len = first;
  for (int i = 0; i < digits; i++) {
    group = group * 10 + static_cast<BN_ULONG>(in[i] - '0');
    if (++in_group == group_len) {
      // Relies on bn starting at zero, so the first multiplication changes nothing. With 20
      // digits, the first group is one digit and the second nineteen, giving first * 10^19 +
      // second.
      if (!bn_mul_u64(bn, 0x8ac7230489e80000ULL) || !bn_add_u64(bn, group)) return 0;
      group = 0;
      in_group = 0;
      group_len = 19;
    }
  }
  return 1;
}

// The common frame of both parsers: sign, digit count, allocation, conversion, trimming.
int parse_text(BN_VALUE** out, const char* in, DigitTest is_digit,
               int (*decode)(BN_VALUE*, const char*, int)) {
  if (in == nullptr || *in == '\0') return 0;
  int neg = *in == '-' ? 1 : 0;
  if (neg) in++;
  int digits = 0;
  while (digits + neg < 0x7fffffff && is_digit(static_cast<unsigned char>(in[digits]))) digits++;
  if (digits == 0) {
    BN_PUT_ERROR(BN_R_INVALID_INPUT);
    return 0;
  }
  int consumed = neg + digits;
  // A null out asks only for the length of the number: the text is checked and counted, but
  // nothing is converted.
  if (out == nullptr) return consumed;
  BN_VALUE* allocated = nullptr;
  BN_VALUE* bn = *out;
  if (bn == nullptr) {
    bn = allocated = bn_allocate();
    if (bn == nullptr) return 0;
  } else {
    bn_set_zero(bn);
  }
  if (!decode(bn, in, digits)) {
    // Non-null only if the number was created here. A number supplied by the caller stays with the
    // caller, though its old value is already gone.
    bn_release(allocated);
    return 0;
  }
  bn_trim_width(bn);
  bn_set_sign(bn, neg);
  *out = bn;
  return consumed;
}

}  // namespace

int decode_hex(BN_VALUE** out, const char* in) {
  return parse_text(out, in, is_hex, decode_hex_digits);
}

int bn_parse_decimal_text(BN_VALUE** out, const char* in) {
  return parse_text(out, in, is_dec, decode_dec_digits);
}

int bn_parse_number_text(BN_VALUE** out, const char* in) {
  if (in == nullptr) return 0;
  const char* p = in;
  bool neg = *p == '-';
  if (neg) p++;
  int consumed;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    consumed = decode_hex(out, p + 2);
  } else {
    consumed = bn_parse_decimal_text(out, p);
  }
  if (consumed == 0) return 0;
  // The minus was stepped over to look for the 0x prefix, so the parser did not see it and the
  // sign must be set here.
  if (neg && out != nullptr && *out != nullptr) bn_set_sign(*out, 1);
  return 1;
}

}  // namespace orv_lc

namespace orv_lc {

// The space is taken from the builder before the conversion runs, so a failed conversion still
// leaves len bytes appended.
int bn_write_padded_to_cbb(CBB* cbb, size_t len, const BN_VALUE* bn) {
  uint8_t* out;
  if (!cbb_append_space(cbb, &out, len)) return 0;
  return bn_to_be_bytes_fixed(out, len, bn);
}

}  // namespace orv_lc
