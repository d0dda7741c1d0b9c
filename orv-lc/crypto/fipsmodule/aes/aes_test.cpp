// AES: the three implementations called directly and through the dispatching entry points, against
// FIPS 197, the NIST ECB files and the RFC 3686 counter-mode files, the edge cases of the
// implementation choice and of the bit-sliced circuit, the assertions, and OpenSSL on random inputs.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fipsmodule/aes/internal.hpp"
#include "vectors.hpp"

namespace orv_lc {
namespace {

// Takes two digits per byte; an odd last digit is dropped, so "abc" gives the single byte 0xab.
std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes the high nibble first in lower case, so results compare directly with the lower-case
// strings in the tables below.
std::string to_hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
std::string to_hex(const std::vector<uint8_t>& v) { return to_hex(v.data(), v.size()); }

// One row of function pointers per implementation, so the same checks can loop over them. A
// schedule made by a row's expand function is to be used only with that row's block and counter
// functions, because the layouts differ.
struct Impl {
  const char* name;
  int (*expand_enc)(const uint8_t*, uint32_t, AES_KEY_SCHEDULE*);
  int (*expand_dec)(const uint8_t*, uint32_t, AES_KEY_SCHEDULE*);
  aes_block_fn enc;
  aes_block_fn dec;
  aes_ctr32_fn ctr;
  bool runnable;
};

// The implementations this processor can run (CPUID itself, not the possibly overridden words),
// plus the dispatching entry points.
std::vector<Impl> impls() {
  std::vector<Impl> v;
  // The rows call the routines directly, without the dispatcher's own check, so a processor
  // lacking the instructions would fault if the row were added.
  if (__builtin_cpu_supports("aes"))
    v.push_back({"hw", aes_hw_expand_encrypt_key, aes_hw_expand_decrypt_key, aes_hw_encrypt_block,
                 aes_hw_decrypt_block, aes_hw_ctr32_blocks, true});
  if (__builtin_cpu_supports("ssse3"))
    v.push_back({"vperm", aes_vperm_expand_encrypt_key, aes_vperm_expand_decrypt_key,
                 aes_vperm_encrypt_block, aes_vperm_decrypt_block, aes_vperm_ctr32_blocks, true});
  // Needs no processor feature, so the list is never empty. One expansion serves both directions
  // because decryption reads the forward round keys backwards.
  v.push_back({"nohw", aes_nohw_expand_key, aes_nohw_expand_key, aes_nohw_encrypt_block,
               aes_nohw_decrypt_block, aes_nohw_ctr32_blocks, true});
  return v;
}

// The dispatched counter-mode routine for a key, as the set-up hands it out.
aes_ctr32_fn dispatched_ctr(const std::vector<uint8_t>& key, AES_KEY_SCHEDULE* ks,
                            aes_block_fn* block) {
  // Takes the key length in bytes, unlike the expand functions, which take bits. It fills the
  // schedule, stores the matching block function through the third argument and returns the
  // counter routine.
  return ORV_LC_SYMBOL(aes_ctr_set_key)(ks, nullptr, block, key.data(), key.size());
}

// Reads a NIST/RFC "KEY = …" style file into records (section name in "[…]" under "section").
std::vector<std::map<std::string, std::string>> read_records(const std::string& path) {
  std::ifstream in(path);
  // A fatal assertion can't be used in a function that returns a value. A missing file therefore
  // yields an empty list, which the callers refuse.
  EXPECT_TRUE(in.good()) << "missing vector file " << path;
  std::vector<std::map<std::string, std::string>> out;
  std::map<std::string, std::string> cur;
  std::string section, line;
  // Closes the record being built. Only one with a KEY is kept, so repeated blank lines and
  // heading lines add nothing.
  auto flush = [&] {
    if (cur.count("KEY")) {
      cur["section"] = section;
      out.push_back(cur);
    }
    cur.clear();
  };
  while (std::getline(in, line)) {
    // With CRLF line ends getline leaves the carriage return; a blank line would then not look
    // empty and values would carry a stray character.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') continue;
    if (line[0] == '[') {
      // Must come before the section changes, so that a pending record is stored under the section
      // it was read in.
      flush();
      section = line;
      continue;
    }
    const auto eq = line.find(" = ");
    // The separator is three characters long: "KEY = 00ff" is stored as "00ff" under "KEY". Lines
    // without it are ignored.
    if (eq != std::string::npos) cur[line.substr(0, eq)] = line.substr(eq + 3);
  }
  // The last record may end at the end of the file with no blank line after it.
  flush();
  return out;
}

// Counter mode over any length with a 32-bit counter: whole blocks through the routine, the tail
// through a block encryption of the next counter.
std::vector<uint8_t> ctr_encrypt(aes_ctr32_fn ctr, aes_block_fn block, const AES_KEY_SCHEDULE* ks,
                                 std::vector<uint8_t> iv, const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out(in.size());
  // For 20 bytes this is one whole block; the remaining four bytes are handled below with the
  // counter plus one. Inputs shorter than a block call the routine with zero blocks.
  const size_t blocks = in.size() / 16;
  ctr(in.data(), out.data(), blocks, ks, iv.data());
  if (in.size() % 16 != 0) {
    // The last four bytes are read as a big-endian number and the sum wraps modulo 2^32 without
    // carrying into byte 11, as the routines themselves do. The copy of iv is changed, not the
    // caller's.
    uint32_t c =
        (uint32_t{iv[12]} << 24) | (uint32_t{iv[13]} << 16) | (uint32_t{iv[14]} << 8) | iv[15];
    c += static_cast<uint32_t>(blocks);
    iv[12] = static_cast<uint8_t>(c >> 24), iv[13] = static_cast<uint8_t>(c >> 16);
    iv[14] = static_cast<uint8_t>(c >> 8), iv[15] = static_cast<uint8_t>(c);
    uint8_t ks_block[16];
    block(iv.data(), ks_block, ks);
    // Only the first in.size() % 16 keystream bytes are used; for 20 bytes, outputs 16 to 19 take
    // ks_block[0] to ks_block[3].
    for (size_t i = 16 * blocks; i < in.size(); ++i) out[i] = in[i] ^ ks_block[i - 16 * blocks];
  }
  return out;
}

// The key size isn't stored: it follows from the length of the hex string, 32 digits making 16
// bytes and so 128 bits.
struct Fips197 {
  const char* key;
  const char* ct;
};
const Fips197 kFips197[] = {
    {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "8ea2b7ca516745bfeafc49904b496089"},
};
const char* kFips197Plain = "00112233445566778899aabbccddeeff";

TEST(Aes, Fips197AppendixCEveryImplementationAndTheEntryPoints) {
  for (const Impl& impl : impls()) {
    for (const auto& v : kFips197) {
      SCOPED_TRACE(std::string(impl.name) + " " + v.key);
      const auto key = hex(v.key);
      const auto pt = hex(kFips197Plain);
      // Two schedules are needed, because the hardware expansion for decryption reverses the round
      // keys and transforms the inner ones.
      AES_KEY_SCHEDULE enc{}, dec{};
      ASSERT_EQ(0, impl.expand_enc(key.data(), static_cast<uint32_t>(8 * key.size()), &enc));
      ASSERT_EQ(0, impl.expand_dec(key.data(), static_cast<uint32_t>(8 * key.size()), &dec));
      uint8_t out[16], back[16];
      impl.enc(pt.data(), out, &enc);
      EXPECT_EQ(v.ct, to_hex(out, 16));
      // Decrypts the ciphertext just produced, so a wrong encryption shows up here too.
      impl.dec(out, back, &dec);
      EXPECT_EQ(kFips197Plain, to_hex(back, 16));
    }
  }
  // The same vectors again, this time through the dispatching expansion and the exported ECB
  // function, which must agree on the implementation.
  for (const auto& v : kFips197) {
    const auto key = hex(v.key);
    auto buf = hex(kFips197Plain);
    AES_KEY_SCHEDULE enc{}, dec{};
    ASSERT_EQ(0, aes_expand_encrypt_key(key.data(), static_cast<uint32_t>(8 * key.size()), &enc));
    ASSERT_EQ(0, aes_expand_decrypt_key(key.data(), static_cast<uint32_t>(8 * key.size()), &dec));
    // In place, direction 1, as the TLS provider calls it.
    ORV_LC_SYMBOL(AES_ecb_encrypt)(buf.data(), buf.data(), &enc, AES_ENCRYPT);
    EXPECT_EQ(v.ct, to_hex(buf));
    // The direction flag and the schedule have to match: decryption is given the schedule from the
    // decrypt expansion.
    ORV_LC_SYMBOL(AES_ecb_encrypt)(buf.data(), buf.data(), &dec, AES_DECRYPT);
    EXPECT_EQ(kFips197Plain, to_hex(buf));
  }
}

// Each run of the path matrix names in ORV_AES_EXPECT the implementation the entry points must use.
TEST(Aes, EntryPointsRunTheExpectedImplementation) {
  const char* expect = std::getenv("ORV_AES_EXPECT");
  if (expect == nullptr) GTEST_SKIP() << "no expectation set for this run";
  const auto key = hex(kFips197[0].key);
  AES_KEY_SCHEDULE ks{};
  uint8_t b[16] = {};
  ASSERT_EQ(0, aes_expand_encrypt_key(key.data(), 128, &ks));
  // Checked again after further calls because each entry point chooses afresh and records its
  // choice.
  EXPECT_STREQ(expect, aes_last_impl());
  aes_encrypt_block(b, b, &ks);
  EXPECT_STREQ(expect, aes_last_impl());
  ASSERT_EQ(0, aes_expand_decrypt_key(key.data(), 128, &ks));
  aes_decrypt_block(b, b, &ks);
  EXPECT_STREQ(expect, aes_last_impl());
  aes_block_fn block = nullptr;
  // Expands the key for encryption into the same schedule, replacing the decrypt one, so the round
  // count checked at the end is the set-up's.
  const aes_ctr32_fn ctr = dispatched_ctr(key, &ks, &block);
  EXPECT_STREQ(expect, aes_last_impl());
  // Comparing the pointers proves which routines the set-up handed out, where equal output could
  // not tell the implementations apart. A name outside this table makes at() throw and fails the
  // test.
  const std::map<std::string, std::pair<aes_ctr32_fn, aes_block_fn>> routines = {
      {"hw", {aes_hw_ctr32_blocks, aes_hw_encrypt_block}},
      {"vperm", {aes_vperm_ctr32_blocks, aes_vperm_encrypt_block}},
      {"nohw", {aes_nohw_ctr32_blocks, aes_nohw_encrypt_block}}};
  EXPECT_EQ(routines.at(expect).first, ctr);
  EXPECT_EQ(routines.at(expect).second, block);
  // For a 128-bit key with ten rounds, the hardware code stores the count less one and the
  // bit-sliced code the full count.
  const std::map<std::string, uint32_t> rounds = {{"hw", 9}, {"vperm", 9}, {"nohw", 10}};
  EXPECT_EQ(rounds.at(expect), ks.round_count);
}

TEST(Aes, NistEcbFilesEveryImplementationAndTheEntryPoints) {
  size_t count = 0;
  for (const char* kind : {"GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT"}) {
    for (const char* bits : {"128", "192", "256"}) {
      const std::string file =
          test::nist_vector_path(std::string("ciphers/AES/ECB/ECB") + kind + bits + ".rsp");
      const auto records = read_records(file);
      ASSERT_FALSE(records.empty()) << file;
      for (const auto& r : records) {
        const auto key = hex(r.at("KEY"));
        const auto pt = hex(r.at("PLAINTEXT"));
        const auto ct = hex(r.at("CIPHERTEXT"));
        // The section heading picks the direction, and with it which of the two texts is the input
        // and which the expected result.
        const bool decrypt = r.at("section") == "[DECRYPT]";
        const auto& in = decrypt ? ct : pt;
        const auto& want = decrypt ? pt : ct;
        // Returns nothing, as ASSERT_EQ requires; a failed expansion leaves only this lambda, and
        // the loop goes on to the next implementation.
        auto run = [&](const char* name, auto expand, aes_block_fn fn) {
          AES_KEY_SCHEDULE ks{};
          ASSERT_EQ(0, expand(key.data(), static_cast<uint32_t>(8 * key.size()), &ks));
          std::vector<uint8_t> out(in.size());
          // ECB treats blocks independently, so texts of several blocks are simply run block by
          // block under one schedule.
          for (size_t i = 0; i < in.size(); i += 16) fn(in.data() + i, out.data() + i, &ks);
          EXPECT_EQ(to_hex(want), to_hex(out)) << name << " " << file << " " << r.at("COUNT");
        };
        for (const Impl& impl : impls())
          run(impl.name, decrypt ? impl.expand_dec : impl.expand_enc,
              decrypt ? impl.dec : impl.enc);
        run("dispatch", decrypt ? aes_expand_decrypt_key : aes_expand_encrypt_key,
            decrypt ? aes_decrypt_block : aes_encrypt_block);
        ++count;
      }
    }
  }
  // Guards against a parser or path change that silently leaves few records to test.
  EXPECT_GT(count, 1000u);
}

TEST(Aes, Rfc3686CounterFilesEveryImplementationAndTheSetUp) {
  size_t count = 0;
  for (const char* bits : {"128", "192", "256"}) {
    const std::string file =
        test::nist_vector_path(std::string("ciphers/AES/CTR/aes-") + bits + "-ctr.txt");
    const auto records = read_records(file);
    ASSERT_FALSE(records.empty()) << file;
    for (const auto& r : records) {
      const auto key = hex(r.at("KEY"));
      const auto iv = hex(r.at("IV"));
      const auto pt = hex(r.at("PLAINTEXT"));
      const auto ct = hex(r.at("CIPHERTEXT"));
      for (const Impl& impl : impls()) {
        AES_KEY_SCHEDULE ks{};
        ASSERT_EQ(0, impl.expand_enc(key.data(), static_cast<uint32_t>(8 * key.size()), &ks));
        EXPECT_EQ(to_hex(ct), to_hex(ctr_encrypt(impl.ctr, impl.enc, &ks, iv, pt))) << impl.name;
        // Counter mode XORs a keystream, so decryption is the same call with the same encrypt
        // schedule.
        EXPECT_EQ(to_hex(pt), to_hex(ctr_encrypt(impl.ctr, impl.enc, &ks, iv, ct))) << impl.name;
      }
      AES_KEY_SCHEDULE ks{};
      aes_block_fn block = nullptr;
      const aes_ctr32_fn ctr = dispatched_ctr(key, &ks, &block);
      // Fatal, because ctr_encrypt would call through the pointer when a text isn't a multiple of
      // 16 bytes.
      ASSERT_NE(nullptr, block);
      EXPECT_EQ(to_hex(ct), to_hex(ctr_encrypt(ctr, block, &ks, iv, pt)));
      ++count;
    }
  }
  // An exact total, so a record lost in parsing fails the test.
  EXPECT_EQ(9u, count);
}

TEST(Aes, ScheduleLayoutAndRefusedSizes) {
  std::mt19937_64 rng(7);
  for (uint32_t bits : {128u, 192u, 256u}) {
    std::vector<uint8_t> key(bits / 8);
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    AES_KEY_SCHEDULE nohw{};
    ASSERT_EQ(0, aes_nohw_expand_key(key.data(), bits, &nohw));
    // Gives 10, 12 and 14 rounds for 128, 192 and 256 bits.
    EXPECT_EQ(bits / 32 + 6, nohw.round_count);
    // The number of 32-bit words in use, four for each of the rounds plus one: 44 for 128 bits and
    // 60 for 256. The comparison below multiplies by four to get bytes.
    const size_t used = 4 * (bits / 32 + 7);
    for (const Impl& impl : impls()) {
      // The bit-sliced schedule is the reference here; its count convention also differs from the
      // one checked below.
      if (std::string(impl.name) == "nohw") continue;
      AES_KEY_SCHEDULE ks{};
      ASSERT_EQ(0, impl.expand_enc(key.data(), bits, &ks));
      EXPECT_EQ(bits / 32 + 5, ks.round_count) << impl.name;
      // Both hold the FIPS 197 round keys in byte order.
      EXPECT_EQ(0, std::memcmp(nohw.round_keys, ks.round_keys, 4 * used)) << impl.name << bits;
    }
  }
  // Sizes other than 128, 192, 256 are refused before any implementation is chosen.
  const std::vector<uint8_t> key(40, 0x5a);
  // The largest refused size, 320 bits, is exactly the 40 bytes of the key buffer.
  for (uint32_t bits : {0u, 64u, 129u, 320u}) {
    AES_KEY_SCHEDULE ks;
    // A fill pattern rather than zeros, so that even a write of zeros by a refused call would
    // show.
    std::memset(&ks, 0xa5, sizeof(ks));
    const AES_KEY_SCHEDULE before = ks;
    EXPECT_EQ(-2, aes_expand_encrypt_key(key.data(), bits, &ks)) << bits;
    EXPECT_EQ(-2, aes_expand_decrypt_key(key.data(), bits, &ks)) << bits;
    EXPECT_EQ(0, std::memcmp(&before, &ks, sizeof(ks))) << bits;
    // Called directly, the bit-sliced expansion reports a bad size as 1, not as the entry points'
    // -2.
    EXPECT_EQ(1, aes_nohw_expand_key(key.data(), bits, &ks)) << bits;
    EXPECT_EQ(0, std::memcmp(&before, &ks, sizeof(ks))) << bits;
    if (__builtin_cpu_supports("aes")) {
      EXPECT_EQ(-2, aes_hw_expand_encrypt_key(key.data(), bits, &ks));
    }
  }
  if (__builtin_cpu_supports("aes")) {
    AES_KEY_SCHEDULE ks{};
    // The hardware functions make their own null checks, so direct callers get -1 as well.
    EXPECT_EQ(-1, aes_hw_expand_encrypt_key(nullptr, 128, &ks));
    EXPECT_EQ(-1, aes_hw_expand_encrypt_key(key.data(), 128, nullptr));
    EXPECT_EQ(-1, aes_hw_expand_decrypt_key(nullptr, 128, &ks));
  }
}

// Counter mode: the 32-bit wrap, zero blocks, in place, and batch boundaries, each against one
// block encryption per counter.
TEST(Aes, CounterModeEdges) {
  // A fixed seed makes the keys and data the same on each run, so a failure can be repeated.
  std::mt19937_64 rng(11);
  for (const Impl& impl : impls()) {
    for (uint32_t bits : {128u, 256u}) {
      std::vector<uint8_t> key(bits / 8);
      for (auto& b : key) b = static_cast<uint8_t>(rng());
      AES_KEY_SCHEDULE ks{};
      ASSERT_EQ(0, impl.expand_enc(key.data(), bits, &ks));
      struct Case {
        uint32_t start;
        size_t blocks;
      };
      // Starts and lengths are chosen around the eight-block batch and the wrap. From 0xfffffffc,
      // nine blocks wrap inside the first batch and leave a tail of one; from 0xfffffff9, eight
      // blocks reach counter 0 on the last; from 0xfffffff0, seventeen blocks fill two batches and
      // the tail starts at 0. One block takes the hardware code's separate single-block path, and
      // seven make a partly used batch.
      for (const Case c :
           {Case{0xfffffffful, 2}, Case{0xfffffffcul, 9}, Case{5, 1}, Case{9, 7},
            Case{0xfffffff9ul, 8}, Case{0, 9}, Case{0xfffffff0ul, 17}, Case{0xfffffffful, 33}}) {
        SCOPED_TRACE(std::string(impl.name) + " start " + std::to_string(c.start) + " blocks " +
                     std::to_string(c.blocks));
        std::vector<uint8_t> iv(16);
        for (auto& b : iv) b = static_cast<uint8_t>(rng());
        // Only the last four bytes are set; the other twelve stay random, so a carry that wrongly
        // reached byte 11 would change the output.
        iv[12] = static_cast<uint8_t>(c.start >> 24), iv[13] = static_cast<uint8_t>(c.start >> 16);
        iv[14] = static_cast<uint8_t>(c.start >> 8), iv[15] = static_cast<uint8_t>(c.start);
        const auto iv_before = iv;
        std::vector<uint8_t> in(16 * c.blocks);
        for (auto& b : in) b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> out(in.size());
        impl.ctr(in.data(), out.data(), c.blocks, &ks, iv.data());
        // The routine must not advance the caller's counter block; the reference loop below relies
        // on that.
        EXPECT_EQ(iv_before, iv);
        for (size_t i = 0; i < c.blocks; ++i) {
          std::vector<uint8_t> cb = iv;
          // Unsigned addition gives the expected wrap: a start of 0xffffffff yields 0 for block 1.
          const uint32_t v = c.start + static_cast<uint32_t>(i);
          cb[12] = static_cast<uint8_t>(v >> 24), cb[13] = static_cast<uint8_t>(v >> 16);
          cb[14] = static_cast<uint8_t>(v >> 8), cb[15] = static_cast<uint8_t>(v);
          uint8_t ks_block[16];
          impl.enc(cb.data(), ks_block, &ks);
          for (int j = 0; j < 16; ++j)
            ASSERT_EQ(in[16 * i + j] ^ ks_block[j], out[16 * i + j]) << "block " << i;
        }
        // Input and output may be the same buffer, so the result must equal the one written to a
        // separate buffer.
        std::vector<uint8_t> inplace = in;
        impl.ctr(inplace.data(), inplace.data(), c.blocks, &ks, iv.data());
        EXPECT_EQ(out, inplace);
      }
      std::vector<uint8_t> untouched(32, 0xcc);
      const std::vector<uint8_t> iv(16, 0x01);
      // Zero blocks must write nothing; the fill bytes would show a stray store.
      impl.ctr(untouched.data(), untouched.data(), 0, &ks, iv.data());
      EXPECT_EQ(std::vector<uint8_t>(32, 0xcc), untouched) << impl.name;
    }
  }
}

TEST(Aes, BitSlicedTransposeAndSBoxCircuit) {
  std::mt19937_64 rng(3);
  aes_nohw_planes p;
  for (auto& w : p.w)
    for (int c = 0; c < 4; ++c) w[c] = static_cast<uint32_t>(rng());
  const aes_nohw_planes orig = p;
  aes_nohw_transpose(&p);
  // Without this, a transpose that did nothing would pass the round-trip check that follows.
  EXPECT_NE(0, std::memcmp(&orig, &p, sizeof(p)));
  // The transpose is its own inverse, which is why the bit-sliced code uses one function to enter
  // and to leave plane form.
  aes_nohw_transpose(&p);
  EXPECT_EQ(0, std::memcmp(&orig, &p, sizeof(p)));

  // FIPS 197 Figure 7.
  const auto sbox =
      hex("637c777bf26b6fc53001672bfed7ab76ca82c97dfa5947f0add4a2af9ca472c0"
          "b7fd9326363ff7cc34a5e5f171d8311504c723c31896059a071280e2eb27b275"
          "09832c1a1b6e5aa0523bd6b329e32f8453d100ed20fcb15b6acbbe394a4c58cf"
          "d0efaafb434d338545f9027f503c9fa851a3408f929d38f5bcb6da2110fff3d2"
          "cd0c13ec5f974417c4a77e3d645d197360814fdc222a908846eeb814de5e0bdb"
          "e0323a0a4906245cc2d3ac629195e479e7c8376d8dd54ea96c56f4ea657aae08"
          "ba78252e1ca6b4c6e8dd741f4bbd8b8a703eb5664803f60e613557b986c11d9e"
          "e1f8981169d98e949b1e87e9ce5528df8ca1890dbfe6426841992d0fb054bb16");
  // Catches a digit lost from the table before it is indexed by byte value.
  ASSERT_EQ(256u, sbox.size());
  // Every byte value at every one of the 128 byte positions of a batch, one value per position
  // at a time (positions shifted so each batch mixes values), both directions.
  for (int base = 0; base < 256; ++base) {
    uint8_t bytes[128];
    // Since 37 is odd, the 128 positions of a batch hold distinct values, and as base runs through
    // 256 values each position sees every byte. With base 0, position 7 holds 259 mod 256 = 3.
    for (int i = 0; i < 128; ++i) bytes[i] = static_cast<uint8_t>(base + 37 * i);
    aes_nohw_planes q;
    std::memcpy(q.w, bytes, 128);
    // The circuit works on bit planes, so the bytes are transposed on the way in and again on the
    // way out before they can be compared with the table.
    aes_nohw_transpose(&q);
    aes_nohw_sub_bytes(&q);
    aes_nohw_transpose(&q);
    uint8_t got[128];
    std::memcpy(got, q.w, 128);
    for (int i = 0; i < 128; ++i)
      ASSERT_EQ(sbox[bytes[i]], got[i]) << "byte " << int(bytes[i]) << " position " << i;
    // The planes still hold the S-box output in byte form, so the inverse circuit has to bring
    // back the original bytes.
    aes_nohw_transpose(&q);
    aes_nohw_inv_sub_bytes(&q);
    aes_nohw_transpose(&q);
    std::memcpy(got, q.w, 128);
    EXPECT_EQ(0, std::memcmp(bytes, got, 128)) << base;
  }
}

TEST(AesDeathTest, AssertionsNameTheirConditionFileAndFunction) {
  // This style runs the test binary afresh for each death check instead of carrying on in a forked
  // child, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AES_KEY_SCHEDULE ks{};
  uint8_t b[16] = {};
  // The expected text is a regular expression matched against the child's error output, which is
  // why parentheses and bars from the assertion are escaped in the patterns further down.
  EXPECT_DEATH(ORV_LC_SYMBOL(AES_ecb_encrypt)(nullptr, b, &ks, AES_ENCRYPT),
               "orv-lc/crypto/fipsmodule/aes/mode_wrappers.*orv_lc_0_38_0_AES_ecb_encrypt.*"
               "Assertion `in && out && key' failed");
  EXPECT_DEATH(ORV_LC_SYMBOL(AES_ecb_encrypt)(b, b, nullptr, AES_ENCRYPT), "in && out && key");
  // A direction that is neither of the two constants, with valid pointers so that the null
  // assertion can't be the one that fires.
  EXPECT_DEATH(ORV_LC_SYMBOL(AES_ecb_encrypt)(b, b, &ks, 2),
               "orv-lc/crypto/fipsmodule/aes/mode_wrappers.*orv_lc_0_38_0_AES_ecb_encrypt.*"
               "Assertion `\\(AES_ENCRYPT == enc\\) \\|\\| \\(AES_DECRYPT == enc\\)' failed");
  const uint8_t key[40] = {};
  // Sizes in bytes: none at all, one either side of 16, and one above 32. The 40-byte buffer is
  // longer than each of them.
  for (size_t bad : {size_t{0}, size_t{15}, size_t{17}, size_t{33}}) {
    EXPECT_DEATH(ORV_LC_SYMBOL(aes_ctr_set_key)(&ks, nullptr, nullptr, key, bad),
                 "orv-lc/crypto/fipsmodule/cipher/e_aes.*Assertion `key_bytes == 128 / 8 \\|\\| "
                 "key_bytes == 192 / 8 \\|\\| key_bytes == 256 / 8' failed");
  }
}

// OpenSSL's AES on random keys and data: single blocks both ways and counter mode, with counters
// chosen away from the 32-bit wrap (OpenSSL carries into the upper bytes, this routine does not).
TEST(Aes, AgreesWithOpenSslOnRandomInputs) {
  std::mt19937_64 rng(2024);
  for (int iter = 0; iter < 60; ++iter) {
    // Cycles through 128, 192 and 256 bits, twenty iterations each.
    const uint32_t bits = 128 + 64 * (iter % 3);
    std::vector<uint8_t> key(bits / 8), block(16), iv(16);
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    for (auto& b : block) b = static_cast<uint8_t>(rng());
    for (auto& b : iv) b = static_cast<uint8_t>(rng());
    // Keeps the starting counter at or below 0x00ffffff. At most 699 bytes, or 44 counter blocks,
    // follow, so the highest counter is 0x0100002a and both libraries count alike.
    iv[12] = 0;  // at most 2^24 blocks from the wrap
    // From 0 to 699 bytes, so empty inputs and partial last blocks occur as well as whole batches.
    const size_t len = rng() % 700;
    std::vector<uint8_t> data(len);
    for (auto& b : data) b = static_cast<uint8_t>(rng());

    const EVP_CIPHER* ecb = bits == 128   ? EVP_aes_128_ecb()
                            : bits == 192 ? EVP_aes_192_ecb()
                                          : EVP_aes_256_ecb();
    const EVP_CIPHER* ctr = bits == 128   ? EVP_aes_128_ctr()
                            : bits == 192 ? EVP_aes_192_ctr()
                                          : EVP_aes_256_ctr();
    // One spare block each, since an EVP update may in general write up to a block more than its
    // input; the buffers are trimmed before the comparison.
    std::vector<uint8_t> ref_block(32), ref_ctr(len + 16);
    int n = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    ASSERT_EQ(1, EVP_EncryptInit_ex(c, ecb, nullptr, key.data(), nullptr));
    EVP_CIPHER_CTX_set_padding(c, 0);
    ASSERT_EQ(1, EVP_EncryptUpdate(c, ref_block.data(), &n, block.data(), 16));
    // Reuses the context with another cipher; initialising it again replaces the ECB key and mode.
    ASSERT_EQ(1, EVP_EncryptInit_ex(c, ctr, nullptr, key.data(), iv.data()));
    ASSERT_EQ(1, EVP_EncryptUpdate(c, ref_ctr.data(), &n, data.data(), static_cast<int>(len)));
    EVP_CIPHER_CTX_free(c);
    ref_block.resize(16);
    ref_ctr.resize(len);

    for (const Impl& impl : impls()) {
      AES_KEY_SCHEDULE enc{}, dec{};
      ASSERT_EQ(0, impl.expand_enc(key.data(), bits, &enc));
      ASSERT_EQ(0, impl.expand_dec(key.data(), bits, &dec));
      uint8_t out[16], back[16];
      impl.enc(block.data(), out, &enc);
      EXPECT_EQ(to_hex(ref_block), to_hex(out, 16)) << impl.name;
      impl.dec(out, back, &dec);
      EXPECT_EQ(to_hex(block), to_hex(back, 16)) << impl.name;
      // The helper encrypts the odd tail with a single block call, so this checks the counter
      // routine and the block function together.
      EXPECT_EQ(to_hex(ref_ctr), to_hex(ctr_encrypt(impl.ctr, impl.enc, &enc, iv, data)))
          << impl.name;
    }
  }
}

}  // namespace
}  // namespace orv_lc
