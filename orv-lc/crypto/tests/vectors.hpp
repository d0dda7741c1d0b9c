// Test vectors kept in the repository and in Debian's vector package, for every ORV-LC test.
//
// Wycheproof files live gzip-compressed in third_party/wycheproof/, generated files beside the tests
// that read them; a missing or unreadable file is a test failure, never a skip, so a fresh clone
// runs the same suite as CI. NIST and RFC files come from the python3-cryptography-vectors package,
// which scripts/setup.sh installs. Every path is fixed when the tests are built, so a test program
// finds its files from any working directory, inside CTest or not; a failure names the file and the
// full path that was looked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orv_lc::test {

// Hex text (either case, no separators) to bytes and bytes to lower-case hex.
std::vector<uint8_t> from_hex(const std::string& hex);
std::string to_hex(const uint8_t* data, size_t len);
inline std::string to_hex(const std::vector<uint8_t>& v) { return to_hex(v.data(), v.size()); }

// The parsed Wycheproof file `name` (for example "hmac_sha256_test.json"). Records a test failure
// and returns null when the file is missing or does not parse.
nlohmann::json read_wycheproof(const std::string& name);

// Calls `fn` for every test of every group of the Wycheproof file `name`; returns how many ran
// (0, with a recorded failure, when the file could not be read).
size_t for_each_wycheproof_test(
    const std::string& name,
    const std::function<void(const nlohmann::json& group, const nlohmann::json& test)>& fn);

// The path of a file of the python3-cryptography-vectors package, relative to its
// cryptography_vectors/ directory (for example "ciphers/AES/GCM/gcmEncryptExtIV128.rsp"). Records a
// test failure when the file does not exist.
std::string nist_vector_path(const std::string& relative);

// One record of a CAVP-style response file: the bracketed section values in force ("Keylen" ->
// "128"), its own "Name = value" fields, and whether it carried a bare FAIL line.
struct CavpRecord {
  std::map<std::string, std::string> section;
  std::map<std::string, std::string> fields;
  bool fail = false;
};

// Every record of the python3-cryptography-vectors file `relative` (a record starts at a "Count"
// or "COUNT" field). Records a test failure and returns nothing when the file is missing.
std::vector<CavpRecord> read_cavp(const std::string& relative);

// The full path of the checkout's file `relative` (for example
// "orv-lc/crypto/fipsmodule/bn/tests/bn_vectors.txt").
std::string repository_path(const std::string& relative);

// The records of the checkout's sectioned vector file `relative`, by section: "[name]" opens a
// section, "field = value" lines fill a record, an empty line ends it. Records a test failure naming
// the file and where it was looked for, and returns nothing, when the file cannot be read.
using SectionRecord = std::map<std::string, std::string>;
using Sections = std::map<std::string, std::vector<SectionRecord>>;
std::optional<Sections> read_sections(const std::string& relative);

}  // namespace orv_lc::test
