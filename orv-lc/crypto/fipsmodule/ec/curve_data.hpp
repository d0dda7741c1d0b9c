// The published parameters of the five built-in curves as little-endian 64-bit words, with the
// Montgomery constants derived from them (R = 2^(64 * words)).
#pragma once

#include <cstdint>

namespace orv_lc::ec_curve_data {

// p224
inline constexpr uint64_t kP_p224[4] = {0x0000000000000001ull, 0xffffffff00000000ull,
                                        0xffffffffffffffffull, 0x00000000ffffffffull};
// The group order n reduces scalars as p reduces coordinates. It fits the same four words and lies
// below p: the top two words are equal and the next one, 0xffff16a2e0b8f03e, is smaller than
// 0xffffffff00000000.
inline constexpr uint64_t kN_p224[4] = {0x13dd29455c5c2a3dull, 0xffff16a2e0b8f03eull,
                                        0xffffffffffffffffull, 0x00000000ffffffffull};
// R^2 mod p. A Montgomery product of x with this value gives x * R^2 / R = x * R mod p, which
// brings a plain number into the Montgomery form. Here R mod p is 2^128 - 2^32, and squaring that
// and reducing by p = 2^224 - 2^96 + 1 gives these words.
inline constexpr uint64_t kPRR_p224[4] = {0xffffffff00000001ull, 0xffffffff00000000ull,
                                          0xfffffffe00000000ull, 0x00000000ffffffffull};
// R^2 mod n, the same conversion constant for scalars. It is valid with n alone; paired with p it
// would give wrong residues and no error.
inline constexpr uint64_t kNRR_p224[4] = {0x29947a695f517d15ull, 0xabc8ff5931d63f4bull,
                                          0x6ad15f7cd9714856ull, 0x00000000b1e97961ull};
// This is b * R mod p, not b itself. ec_group_fill copies it unchanged for a Montgomery method and
// divides R out for a method on plain integers.
inline constexpr uint64_t kB_p224[4] = {0xe768cdf663c059cdull, 0x107ac2f3ccf01310ull,
                                        0x3dceba98c8528151ull, 0x000000007fc02f93ull};
// Both generator coordinates are also stored multiplied by R mod p, so they do not match the plain
// coordinates of the point word for word.
inline constexpr uint64_t kGx_p224[4] = {0xbc9052266d0a4aeaull, 0x852597366018bfaaull,
                                         0x6dd3af9bf96bec05ull, 0x00000000a21b5e60ull};
inline constexpr uint64_t kGy_p224[4] = {0x2edca1e5eff3ede8ull, 0xf8cd672b05335a6bull,
                                         0xaea9c5ae03dfe878ull, 0x00000000614786f1ull};
// R mod p, the Montgomery form of 1, which ec_group_fill uses as the generator's Z. The value
// 2^128 - 2^32 fills the two low words and leaves the upper two zero.
inline constexpr uint64_t kOne_p224[4] = {0xffffffff00000000ull, 0xffffffffffffffffull,
                                          0x0000000000000000ull, 0x0000000000000000ull};
// -p^-1 mod 2^64. A reduction step multiplies the lowest word by this to find the multiple of p
// that clears that word. The lowest word of p is 1 here, so the result is -1, all ones.
inline constexpr uint64_t kPN0_p224 = 0xffffffffffffffffull;
// -n^-1 mod 2^64, so its product with the lowest word of n must be all ones. The low bytes show
// it: 0x3d * 0xeb = 0x37ff, which ends in 0xff.
inline constexpr uint64_t kNN0_p224 = 0xd6e242706a1fc2ebull;

// p256
inline constexpr uint64_t kP_p256[4] = {0xffffffffffffffffull, 0x00000000ffffffffull,
                                        0x0000000000000000ull, 0xffffffff00000001ull};
// The order is again below p, and here the top word decides: 0xffffffff00000000 against
// 0xffffffff00000001.
inline constexpr uint64_t kN_p256[4] = {0xf3b9cac2fc632551ull, 0xbce6faada7179e84ull,
                                        0xffffffffffffffffull, 0xffffffff00000000ull};
inline constexpr uint64_t kPRR_p256[4] = {0x0000000000000003ull, 0xfffffffbffffffffull,
                                          0xfffffffffffffffeull, 0x00000004fffffffdull};
inline constexpr uint64_t kNRR_p256[4] = {0x83244c95be79eea2ull, 0x4699799c49bd6fa6ull,
                                          0x2845b2392b6bec59ull, 0x66e12d94f3d95620ull};
inline constexpr uint64_t kB_p256[4] = {0xd89cdf6229c4bddfull, 0xacf005cd78843090ull,
                                        0xe5a220abf7212ed6ull, 0xdc30061d04874834ull};
inline constexpr uint64_t kGx_p256[4] = {0x79e730d418a9143cull, 0x75ba95fc5fedb601ull,
                                         0x79fb732b77622510ull, 0x18905f76a53755c6ull};
inline constexpr uint64_t kGy_p256[4] = {0xddf25357ce95560aull, 0x8b4ab8e4ba19e45cull,
                                         0xd2e88688dd21f325ull, 0x8571ff1825885d85ull};
// p is above 2^255, so R mod p is simply 2^256 - p. The low word is 2^64 - (2^64 - 1) = 1.
inline constexpr uint64_t kOne_p256[4] = {0x0000000000000001ull, 0xffffffff00000000ull,
                                          0xffffffffffffffffull, 0x00000000fffffffeull};
// The lowest word of p is -1 mod 2^64, so the negated inverse is 1 and a reduction step can use
// the lowest word itself as the multiplier.
inline constexpr uint64_t kPN0_p256 = 0x0000000000000001ull;
inline constexpr uint64_t kNN0_p256 = 0xccd1c8aaee00bc4full;

// p384
inline constexpr uint64_t kP_p384[6] = {0x00000000ffffffffull, 0xffffffff00000000ull,
                                        0xfffffffffffffffeull, 0xffffffffffffffffull,
                                        0xffffffffffffffffull, 0xffffffffffffffffull};
// The upper three words equal those of p; the third word, 0xc7634d81f4372ddf, makes n the smaller.
inline constexpr uint64_t kN_p384[6] = {0xecec196accc52973ull, 0x581a0db248b0a77aull,
                                        0xc7634d81f4372ddfull, 0xffffffffffffffffull,
                                        0xffffffffffffffffull, 0xffffffffffffffffull};
// With six words R is 2^384. The arrays of one curve must share one length, because a single word
// count in its CurveSpec drives the copies of them all.
inline constexpr uint64_t kPRR_p384[6] = {0xfffffffe00000001ull, 0x0000000200000000ull,
                                          0xfffffffe00000000ull, 0x0000000200000000ull,
                                          0x0000000000000001ull, 0x0000000000000000ull};
inline constexpr uint64_t kNRR_p384[6] = {0x2d319b2419b409a9ull, 0xff3d81e5df1aa419ull,
                                          0xbc3e483afcb82947ull, 0xd40d49174aab1cc5ull,
                                          0x3fb05b7a28266895ull, 0x0c84ee012b39bf21ull};
inline constexpr uint64_t kB_p384[6] = {0x081188719d412dccull, 0xf729add87a4c32ecull,
                                        0x77f2209b1920022eull, 0xe3374bee94938ae2ull,
                                        0xb62b21f41f022094ull, 0xcd08114b604fbff9ull};
inline constexpr uint64_t kGx_p384[6] = {0x3dd0756649c0b528ull, 0x20e378e2a0d6ce38ull,
                                         0x879c3afc541b4d6eull, 0x6454868459a30effull,
                                         0x812ff723614ede2bull, 0x4d3aadc2299e1513ull};
inline constexpr uint64_t kGy_p384[6] = {0x23043dad4b03a4feull, 0xa1bfa8bf7bb4a9acull,
                                         0x8bade7562e83b050ull, 0xc6c3521968f4ffd9ull,
                                         0xdd8002263969a840ull, 0x2b78abc25a15c5e9ull};
// R mod p = 2^128 + 2^96 - 2^32 + 1. The -2^32 borrows from 2^96, which leaves 0xffffffff in the
// second word and 1 in the third.
inline constexpr uint64_t kOne_p384[6] = {0xffffffff00000001ull, 0x00000000ffffffffull,
                                          0x0000000000000001ull, 0x0000000000000000ull,
                                          0x0000000000000000ull, 0x0000000000000000ull};
// Check: 0xffffffff * 0x100000001 = 2^64 - 1, which is -1 mod 2^64.
inline constexpr uint64_t kPN0_p384 = 0x0000000100000001ull;
inline constexpr uint64_t kNN0_p384 = 0x6ed46089e88fdc45ull;

// p521
inline constexpr uint64_t kP_p521[9] = {
    0xffffffffffffffffull, 0xffffffffffffffffull, 0xffffffffffffffffull,
    0xffffffffffffffffull, 0xffffffffffffffffull, 0xffffffffffffffffull,
    0xffffffffffffffffull, 0xffffffffffffffffull, 0x00000000000001ffull};
// 521 bits are eight full words and nine bits, hence the top word 0x1ff. R is 2^576, so it exceeds
// the modulus by 55 bits.
inline constexpr uint64_t kN_p521[9] = {
    0xbb6fb71e91386409ull, 0x3bb5c9b8899c47aeull, 0x7fcc0148f709a5d0ull,
    0x51868783bf2f966bull, 0xfffffffffffffffaull, 0xffffffffffffffffull,
    0xffffffffffffffffull, 0xffffffffffffffffull, 0x00000000000001ffull};
// R mod p is 2^55, so R^2 is 2^110: bit 46 of the second word, with all other bits zero.
inline constexpr uint64_t kPRR_p521[9] = {
    0x0000000000000000ull, 0x0000400000000000ull, 0x0000000000000000ull,
    0x0000000000000000ull, 0x0000000000000000ull, 0x0000000000000000ull,
    0x0000000000000000ull, 0x0000000000000000ull, 0x0000000000000000ull};
inline constexpr uint64_t kNRR_p521[9] = {
    0x137cd04dcf15dd04ull, 0xf707badce5547ea3ull, 0x12a78d38794573ffull,
    0xd3721ef557f75e06ull, 0xdd6e23d82e49c7dbull, 0xcff3d142b7756e3eull,
    0x5bcc6d61a8e567bcull, 0x2d8e03d1492d0d45ull, 0x000000000000003dull};
inline constexpr uint64_t kB_p521[9] = {
    0x8014654fae586387ull, 0x78f7a28fea35a81full, 0x839ab9efc41e961aull,
    0xbd8b29605e9dd8dfull, 0xf0ab0c9ca8f63f49ull, 0xf9dc5a44c8c77884ull,
    0x77516d392dccd98aull, 0x0fc94d10d05b42a0ull, 0x000000000000004dull};
inline constexpr uint64_t kGx_p521[9] = {
    0xb331a16381adc101ull, 0x4dfcbf3f18e172deull, 0x6f19a459e0c2b521ull,
    0x947f0ee093d17fd4ull, 0xdd50a5af3bf7f3acull, 0x90fc1457b035a69eull,
    0x214e32409c829fdaull, 0xe6cf1f65b311cadaull, 0x0000000000000074ull};
inline constexpr uint64_t kGy_p521[9] = {
    0x28460e4a5a9e268eull, 0x20445f4a3b4fe8b3ull, 0xb09a9e3843513961ull,
    0x2062a85c809fd683ull, 0x164bf7394caf7a13ull, 0x340bd7de8b939f33ull,
    0xeccc7aa224abcda2ull, 0x022e452fda163e8dull, 0x00000000000001e0ull};
// 2^521 is 1 mod p, so R = 2^576 reduces to 2^55, the single bit in the lowest word.
inline constexpr uint64_t kOne_p521[9] = {
    0x0080000000000000ull, 0x0000000000000000ull, 0x0000000000000000ull,
    0x0000000000000000ull, 0x0000000000000000ull, 0x0000000000000000ull,
    0x0000000000000000ull, 0x0000000000000000ull, 0x0000000000000000ull};
inline constexpr uint64_t kPN0_p521 = 0x0000000000000001ull;
inline constexpr uint64_t kNN0_p521 = 0x1d2f5ccd79a995c7ull;

// secp256k1
inline constexpr uint64_t kP_secp256k1[4] = {0xfffffffefffffc2full, 0xffffffffffffffffull,
                                             0xffffffffffffffffull, 0xffffffffffffffffull};
inline constexpr uint64_t kN_secp256k1[4] = {0xbfd25e8cd0364141ull, 0xbaaedce6af48a03bull,
                                             0xfffffffffffffffeull, 0xffffffffffffffffull};
// R mod p is 2^32 + 977, and its square is 2^64 + 1954 * 2^32 + 954529. That puts 0x7a2 and
// 0xe90a1 in the low word and 1 in the next.
inline constexpr uint64_t kPRR_secp256k1[4] = {0x000007a2000e90a1ull, 0x0000000000000001ull,
                                               0x0000000000000000ull, 0x0000000000000000ull};
inline constexpr uint64_t kNRR_secp256k1[4] = {0x896cf21467d7d140ull, 0x741496c20e7cf878ull,
                                               0xe697f5e45bcd07c6ull, 0x9d671cd581c69bc5ull};
// b is 7, so the stored value is 7 * 0x1000003d1 = 0x700001ab7.
inline constexpr uint64_t kB_secp256k1[4] = {0x0000000700001ab7ull, 0x0000000000000000ull,
                                             0x0000000000000000ull, 0x0000000000000000ull};
inline constexpr uint64_t kGx_secp256k1[4] = {0xd7362e5a487e2097ull, 0x231e295329bc66dbull,
                                              0x979f48c033fd129cull, 0x9981e643e9089f48ull};
inline constexpr uint64_t kGy_secp256k1[4] = {0xb15ea6d2d3dbabe2ull, 0x8dfc5d5d1f1dc64dull,
                                              0x70b6b59aac19c136ull, 0xcf3f851fd4a582d6ull};
// 2^256 - p = 2^32 + 977 = 0x1000003d1, the amount by which p falls short of R.
inline constexpr uint64_t kOne_secp256k1[4] = {0x00000001000003d1ull, 0x0000000000000000ull,
                                               0x0000000000000000ull, 0x0000000000000000ull};
inline constexpr uint64_t kPN0_secp256k1 = 0xd838091dd2253531ull;
inline constexpr uint64_t kNN0_secp256k1 = 0x4b0dff665588b13full;

}  // namespace orv_lc::ec_curve_data
