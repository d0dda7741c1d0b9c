// Known answers for every digest (FIPS 180-4, FIPS 202, RFC 1321, RFC 1320 and the published
// RIPEMD-160 vectors), run on whichever kernels the capability words choose; under the path
// matrix the suite also confirms which kernel actually ran.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "fipsmodule/digest/digest_test_util.hpp"
#include "fipsmodule/sha/internal.hpp"
#include "orv_lc/digest.h"
#include "orv_lc/md5.h"
#include "orv_lc/sha3.h"

namespace orv_lc {
namespace {

using test::bytes_of;
using test::digest_of;
using test::to_hex;

// These messages must be defined above the table: objects at namespace scope in one source file
// are initialised in order, and the table rows refer to them.
const std::vector<uint8_t> kEmpty;
const std::vector<uint8_t> kAbc = bytes_of("abc");
// 56 bytes, the shortest length that needs a second block when blocks are 64 bytes: 56 plus one
// padding byte plus the 8-byte length is 65. It ends up as two blocks.
const std::vector<uint8_t> kTwoBlock =
    bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
// The same idea for 128-byte blocks: 112 bytes plus one padding byte plus a 16-byte length is 129,
// one too many for a single block.
const std::vector<uint8_t> kTwoBlock512 = bytes_of(
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopq"
    "rs"
    "mnopqrstnopqrstu");
// Long enough to send many blocks through a kernel in one call. It is exactly 15625 blocks of 64
// bytes, so for those digests the padding fills a block by itself; with 128-byte blocks, 64 bytes
// are left over.
const std::vector<uint8_t> kMillionA(1000000, 'a');

struct Kat {
  const char* name;
  // Holds the accessor function and not its result, so no digest description is requested until a
  // test runs.
  const EVP_MD* (*md)();
  // A reference, so rows share the messages instead of each copying a million bytes. The vector
  // referred to has to outlive the table, which the constants above do.
  const std::vector<uint8_t>& msg;
  const char* hex;
};

// Each row ties a digest to a message and its lower-case hex answer. Long answers are split into
// adjacent string literals, which the language joins, so a split has no effect on the value.
const Kat kKats[] = {
    {"sha1 kEmpty", digest_sha1, kEmpty, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"sha1 kAbc", digest_sha1, kAbc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"sha1 kTwoBlock", digest_sha1, kTwoBlock, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"sha1 kMillionA", digest_sha1, kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"sha224 kEmpty", digest_sha224, kEmpty,
     "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
    {"sha224 kAbc", digest_sha224, kAbc,
     "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {"sha224 kTwoBlock", digest_sha224, kTwoBlock,
     "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
    {"sha224 kMillionA", digest_sha224, kMillionA,
     "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"},
    {"sha256 kEmpty", digest_sha256, kEmpty,
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"sha256 kAbc", digest_sha256, kAbc,
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"sha256 kTwoBlock", digest_sha256, kTwoBlock,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"sha256 kMillionA", digest_sha256, kMillionA,
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"sha384 kEmpty", digest_sha384, kEmpty,
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b"
     "95b"},
    {"sha384 kAbc", digest_sha384, kAbc,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c82"
     "5a7"},
    {"sha384 kMillionA", digest_sha384, kMillionA,
     "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8"
     "985"},
    {"sha512 kEmpty", digest_sha512, kEmpty,
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877ee"
     "c2f63b931bd47417a81a538327af927da3e"},
    {"sha512 kAbc", digest_sha512, kAbc,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fee"
     "bbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"sha512 kTwoBlock512", digest_sha512, kTwoBlock512,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b54"
     "33ac7d329eeb6dd26545e96e55b874be909"},
    {"sha512 kMillionA", digest_sha512, kMillionA,
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c"
     "31beb009c5c2c49aa2e4eadb217ad8cc09b"},
    {"sha512_224 kEmpty", digest_sha512_224, kEmpty,
     "6ed0dd02806fa89e25de060c19d3ac86cabb87d6a0ddd05c333b84f4"},
    {"sha512_224 kAbc", digest_sha512_224, kAbc,
     "4634270f707b6a54daae7530460842e20e37ed265ceee9a43e8924aa"},
    {"sha512_224 kTwoBlock512", digest_sha512_224, kTwoBlock512,
     "23fec5bb94d60b23308192640b0c453335d664734fe40e7268674af9"},
    {"sha512_224 kMillionA", digest_sha512_224, kMillionA,
     "37ab331d76f0d36de422bd0edeb22a28accd487b7a8453ae965dd287"},
    {"sha512_256 kEmpty", digest_sha512_256, kEmpty,
     "c672b8d1ef56ed28ab87c3622c5114069bdd3ad7b8f9737498d0c01ecef0967a"},
    {"sha512_256 kAbc", digest_sha512_256, kAbc,
     "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"},
    {"sha512_256 kTwoBlock512", digest_sha512_256, kTwoBlock512,
     "3928e184fb8690f840da3988121d31be65cb9d3ef83ee6146feac861e19b563a"},
    {"sha512_256 kMillionA", digest_sha512_256, kMillionA,
     "9a59a052930187a97038cae692f30708aa6491923ef5194394dc68d56c74fb21"},
    {"sha3_224 kEmpty", digest_sha3_224, kEmpty,
     "6b4e03423667dbb73b6e15454f0eb1abd4597f9a1b078e3f5b5a6bc7"},
    {"sha3_224 kAbc", digest_sha3_224, kAbc,
     "e642824c3f8cf24ad09234ee7d3c766fc9a3a5168d0c94ad73b46fdf"},
    {"sha3_224 kTwoBlock", digest_sha3_224, kTwoBlock,
     "8a24108b154ada21c9fd5574494479ba5c7e7ab76ef264ead0fcce33"},
    {"sha3_224 kMillionA", digest_sha3_224, kMillionA,
     "d69335b93325192e516a912e6d19a15cb51c6ed5c15243e7a7fd653c"},
    {"sha3_256 kEmpty", digest_sha3_256, kEmpty,
     "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
    {"sha3_256 kAbc", digest_sha3_256, kAbc,
     "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
    {"sha3_256 kTwoBlock", digest_sha3_256, kTwoBlock,
     "41c0dba2a9d6240849100376a8235e2c82e1b9998a999e21db32dd97496d3376"},
    {"sha3_256 kMillionA", digest_sha3_256, kMillionA,
     "5c8875ae474a3634ba4fd55ec85bffd661f32aca75c6d699d0cdcb6c115891c1"},
    {"sha3_384 kEmpty", digest_sha3_384, kEmpty,
     "0c63a75b845e4f7d01107d852e4c2485c51a50aaaa94fc61995e71bbee983a2ac3713831264adb47fb6bd1e058d5f"
     "004"},
    {"sha3_384 kAbc", digest_sha3_384, kAbc,
     "ec01498288516fc926459f58e2c6ad8df9b473cb0fc08c2596da7cf0e49be4b298d88cea927ac7f539f1edf228376"
     "d25"},
    {"sha3_384 kTwoBlock", digest_sha3_384, kTwoBlock,
     "991c665755eb3a4b6bbdfb75c78a492e8c56a22c5c4d7e429bfdbc32b9d4ad5aa04a1f076e62fea19eef51acd0657"
     "c22"},
    {"sha3_384 kMillionA", digest_sha3_384, kMillionA,
     "eee9e24d78c1855337983451df97c8ad9eedf256c6334f8e948d252d5e0e76847aa0774ddb90a842190d2c558b4b8"
     "340"},
    {"sha3_512 kEmpty", digest_sha3_512, kEmpty,
     "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a615b2123af1f5f94c11e3e9402c3ac"
     "558f500199d95b6d3e301758586281dcd26"},
    {"sha3_512 kAbc", digest_sha3_512, kAbc,
     "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e39"
     "34057340b4cf408d5a56592f8274eec53f0"},
    {"sha3_512 kTwoBlock", digest_sha3_512, kTwoBlock,
     "04a371e84ecfb5b8b77cb48610fca8182dd457ce6f326a0fd3d7ec2f1e91636dee691fbe0c985302ba1b0d8dc78c0"
     "86346b533b49c030d99a27daf1139d6e75e"},
    {"sha3_512 kMillionA", digest_sha3_512, kMillionA,
     "3c3a876da14034ab60627c077bb98f7e120a2a5370212dffb3385a18d4f38859ed311d0a9d5141ce9cc5c66ee689b"
     "266a8aa18ace8282a0e0db596c90b0a7b87"},
    {"md5 kEmpty", digest_md5, kEmpty, "d41d8cd98f00b204e9800998ecf8427e"},
    {"md5 kAbc", digest_md5, kAbc, "900150983cd24fb0d6963f7d28e17f72"},
    {"md5 kMillionA", digest_md5, kMillionA, "7707d6ae4e027c70eea2a935c2296f21"},
};

TEST(DigestKat, PublishedExamples) {
  for (const Kat& k : kKats) {
    // Comparing hex text makes a failure readable, and the row name tells which digest and message
    // went wrong. An output of the wrong length fails here too.
    EXPECT_EQ(to_hex(digest_of(k.md(), k.msg)), k.hex) << k.name;
  }
}

// Like the table above but with the message as literal text, which suits short printable strings.
// It is read up to the terminating zero, so a message containing a zero byte cannot be listed.
struct TextKat {
  const EVP_MD* (*md)();
  const char* msg;
  const char* hex;
};

// The test suites of RFC 1321 (MD5), RFC 1320 (MD4) and the RIPEMD-160 publication.
const TextKat kTextKats[] = {
    {digest_md5, "a", "0cc175b9c0f1b6a831c399e269772661"},
    {digest_md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {digest_md5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {digest_md5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {digest_md5, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {digest_md4, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {digest_md4, "a", "bde52cb31de33e46245e05fbdbd6fb24"},
    {digest_md4, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {digest_md4, "message digest", "d9130a8164549fe818874806e1c7014b"},
    {digest_md4, "abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
    {digest_md4, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "043f8582f241db351ce627e153e7f0e4"},
    {digest_md4, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "e33b4ddc9c38f2199c3e7b164fcc0536"},
    {digest_ripemd160, "", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
    {digest_ripemd160, "a", "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"},
    {digest_ripemd160, "abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
    {digest_ripemd160, "message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
    {digest_ripemd160, "abcdefghijklmnopqrstuvwxyz", "f71c27109c692c1b56bbdceb5b9d2865b3708dbc"},
    {digest_ripemd160, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
    {digest_ripemd160, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "b0e20b6e3116640286ed3a87a5713079b21f5189"},
    {digest_ripemd160,
     "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
};

TEST(DigestKat, Md5Md4Ripemd160Suites) {
  for (const TextKat& k : kTextKats) {
    EXPECT_EQ(to_hex(digest_of(k.md(), bytes_of(k.msg))), k.hex) << k.msg;
  }
  // The million-byte message is checked apart from the table, because its rows hold string
  // literals and this message is built at run time.
  EXPECT_EQ(to_hex(digest_of(digest_ripemd160(), kMillionA)),
            "52783243c1697bdbe16d37f97f68f08325dc1528");
}

TEST(DigestKat, ShakeOfEmptyMessageAnyLength) {
  // The first 32 bytes of each stream for the empty message, as 64 hex digits. Shorter requests
  // are compared with the beginning of these strings.
  const char* k128 = "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26";
  const char* k256 = "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f";
  for (unsigned len : {1u, 16u, 32u}) {
    std::vector<uint8_t> out(len);
    // The request length goes in through n. It is declared unsigned because evp_digest_oneshot
    // takes a pointer to unsigned int, and it is read for SHAKE instead of being filled in.
    unsigned n = len;
    ASSERT_TRUE(evp_digest_oneshot(nullptr, 0, out.data(), &n, digest_shake128(), nullptr));
    // Two hex digits stand for one byte, so a request of 16 bytes is compared with the first 32
    // digits.
    EXPECT_EQ(to_hex(out), std::string(k128, 2 * len));
    ASSERT_TRUE(evp_digest_oneshot(nullptr, 0, out.data(), &n, digest_shake256(), nullptr));
    EXPECT_EQ(to_hex(out), std::string(k256, 2 * len));
  }
  // A long output starts with the short one: the stream does not depend on the length asked for.
  std::vector<uint8_t> long_out(1000);
  // 1000 bytes run past seven blocks of the 136-byte rate, which is 952 bytes, so the eighth block
  // is cut short. The prefix must be unaffected by that.
  ASSERT_NE(shake256_oneshot(nullptr, 0, long_out.data(), long_out.size()), nullptr);
  EXPECT_EQ(to_hex(long_out.data(), 32), k256);
}

// Messages around the padding boundaries, fed in one update and byte by byte, give the same
// digest: catches a padding block placed wrongly and a buffer position lost between updates.
TEST(DigestKat, BoundaryLengthsByteByByte) {
  // The list mixes 64-byte and 128-byte block digests with two SHA-3 rates, 136 and 72. SHAKE is
  // absent since the loop sizes its output from the description, where an extendable digest
  // reports 0.
  const EVP_MD* mds[] = {digest_md4(),    digest_md5(),     digest_ripemd160(), digest_sha1(),
                         digest_sha256(), digest_sha512(),  digest_sha3_256(),  digest_sha3_512(),
                         digest_sha384(), digest_md5_sha1()};
  std::mt19937_64 rng(7);
  for (const EVP_MD* md : mds) {
    // The lengths sit on either side of each limit. With 64-byte blocks, 55 + 1 + 8 = 64 still
    // fits and 56 does not; with 128-byte blocks the pair is 111 and 112. The values around 72 and
    // 136 do the same for the SHA-3 rates.
    for (size_t len : {0, 1, 55, 56, 63, 64, 65, 71, 72, 111, 112, 127, 128, 129, 135, 136, 137}) {
      std::vector<uint8_t> msg = test::random_bytes(rng, len);
      EVP_MD_CTX ctx;
      evp_md_ctx_zero_init(&ctx);
      ASSERT_TRUE(ORV_LC_SYMBOL(EVP_DigestInit_ex)(&ctx, md, nullptr));
      // One byte per update makes the buffer fill and empty at every possible position. For length
      // 0 the loop does not run, so the context is finished without any update.
      for (uint8_t b : msg) ASSERT_TRUE(digest_update(&ctx, &b, 1));
      std::vector<uint8_t> out(evp_md_output_size(md));
      ASSERT_TRUE(digest_final_and_cleanup(&ctx, out.data(), nullptr));
      // The reference takes the whole message through the test helper. The failure text gives the
      // digest's number and the length, which is enough to find the case.
      EXPECT_EQ(out, digest_of(md, msg)) << evp_md_type_id(md) << " length " << len;
    }
  }
}

// Under the path matrix ORV_DIGEST_EXPECT names the kernel each family must run ("sha1=avx2,...").
TEST(DigestPath, ExpectedKernelRan) {
  const char* expect = std::getenv("ORV_DIGEST_EXPECT");
  // An unset and an empty variable are treated alike: with nothing to compare against, the test is
  // skipped and not passed, so the report shows that no path was checked.
  if (expect == nullptr || *expect == '\0') {
    GTEST_SKIP() << "no path expectation (ORV_DIGEST_EXPECT unset)";
  }
  std::map<std::string, std::string> want;
  std::stringstream ss(expect);
  std::string item;
  // Splits the list at commas. For "sha1=avx2,sha256=scalar" the items are "sha1=avx2" and
  // "sha256=scalar", and an item without an equals sign stops the test with that item in the
  // message.
  while (std::getline(ss, item, ',')) {
    auto eq = item.find('=');
    ASSERT_NE(eq, std::string::npos) << item;
    // For "sha1=avx2" the equals sign is at index 4, so the key is the first four characters and
    // the value starts at index 5. If a family is named twice, the later entry wins.
    want[item.substr(0, eq)] = item.substr(eq + 1);
  }
  struct Family {
    const char* name;
    const EVP_MD* md;
    ShaFamily family;
  };
  const Family families[] = {{"sha1", digest_sha1(), ShaFamily::kSha1},
                             {"sha256", digest_sha256(), ShaFamily::kSha256},
                             {"sha512", digest_sha512(), ShaFamily::kSha512}};
  // Collects expectations that this processor cannot meet, so they can be reported together after
  // the others have been checked.
  std::string skipped;
  for (const Family& f : families) {
    auto it = want.find(f.name);
    // A family that the variable does not name carries no expectation and is passed over.
    if (it == want.end()) continue;
    if (!test::cpu_can_run(it->second)) {
      skipped += std::string(" ") + f.name + "=" + it->second;
      continue;
    }
    (void)digest_of(f.md, kTwoBlock512);
    // Read straight after hashing with this family, so the name belongs to the run just made. The
    // digest value is discarded: only the choice of kernel matters here.
    const char* ran = sha_last_kernel(f.family);
    ASSERT_NE(ran, nullptr) << f.name;
    EXPECT_EQ(std::string(ran), it->second) << f.name;
  }
  // The four-lane Keccak kernel behind the four-way SHAKE functions.
  if (auto it = want.find("keccak_x4"); it != want.end()) {
    // The scalar kernel needs no special instructions, so it is checked without asking about the
    // processor.
    if (it->second == "scalar" || test::cpu_can_run(it->second)) {
      KECCAK1600_CTX_X4 x4;
      std::memset(&x4, 0, sizeof(x4));
      uint8_t out[4][SHAKE128_BLOCKSIZE];
      // The four lanes may read the same buffer, as input is not modified. Three bytes are enough,
      // because absorbing pads them to a block and the squeeze below has to run the permutation.
      ORV_LC_SYMBOL(Keccak1600_Absorb_once_x4)
      (&x4, kTwoBlock512.data(), kTwoBlock512.data(), kTwoBlock512.data(), kTwoBlock512.data(), 3,
       SHAKE128_BLOCKSIZE, 0x1f);
      keccak1600_squeeze_blocks_x4(&x4, out[0], out[1], out[2], out[3], 1, SHAKE128_BLOCKSIZE);
      const char* ran = keccak_x4_last_kernel();
      // A null name would mean that no kernel was recorded. Stopping here also keeps a null
      // pointer from being turned into a std::string on the next line.
      ASSERT_NE(ran, nullptr) << "keccak_x4";
      EXPECT_EQ(std::string(ran), it->second) << "keccak_x4";
    } else {
      skipped += " keccak_x4=" + it->second;
    }
  }
  // Comes after the comparisons, so one kernel that cannot run does not hide the results for the
  // others. The message lists each as name=kernel.
  if (!skipped.empty()) GTEST_SKIP() << "this processor cannot run:" << skipped;
}

}  // namespace
}  // namespace orv_lc
