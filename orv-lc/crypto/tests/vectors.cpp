/*
 * Turns the tests' vector files into C++ values: gzip-compressed JSON, sectioned text and
 * CAVP-style response files each have their own reader. Paths are joined onto directories compiled
 * in as macros, so the working directory plays no part. A file that does not exist is recorded as
 * a gtest failure and the caller receives an empty result, with the test left running. The readers
 * keep no state between calls.
 */
#include "vectors.hpp"

#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

namespace orv_lc::test {

namespace {

// Set by the build: the checkout's root and the vector package's directory.
constexpr const char* kRepositoryDir = ORV_LC_REPOSITORY_DIR;
constexpr const char* kNistVectorDir = ORV_LC_NIST_VECTOR_DIR;

// Appends to `out` block by block, so after a read error it may hold the part that was read; use
// it only when true is returned.
bool read_gzip_file(const std::string& path, std::string& out) {
  std::unique_ptr<gzFile_s, int (*)(gzFile)> file(gzopen(path.c_str(), "rb"), gzclose);
  if (!file) return false;
  char buf[65536];
  for (;;) {
    int n = gzread(file.get(), buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

// Takes digits in pairs and leaves out an unpaired last one: "abc" gives the single byte 0xab.
// std::stoul throws if a pair does not start with a number.
std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string to_hex(const uint8_t* data, size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < len; ++i) {
    s.push_back(kDigits[data[i] >> 4]);
    s.push_back(kDigits[data[i] & 15]);
  }
  return s;
}

nlohmann::json read_wycheproof(const std::string& name) {
  std::string path = std::string(kRepositoryDir) + "/third_party/wycheproof/" + name + ".gz";
  std::string text;
  if (!read_gzip_file(path, text)) {
    ADD_FAILURE() << "Wycheproof vector file missing or unreadable: " << path;
    return nullptr;
  }
  // With exceptions off, bad JSON comes back as a discarded value, which is turned into a recorded
  // failure and null.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    ADD_FAILURE() << "Wycheproof vector file does not parse: " << path;
    return nullptr;
  }
  return doc;
}

size_t for_each_wycheproof_test(
    const std::string& name,
    const std::function<void(const nlohmann::json& group, const nlohmann::json& test)>& fn) {
  nlohmann::json doc = read_wycheproof(name);
  if (doc.is_null()) return 0;
  size_t count = 0;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      fn(group, t);
      ++count;
    }
  }
  return count;
}

std::string repository_path(const std::string& relative) {
  return std::string(kRepositoryDir) + "/" + relative;
}

std::optional<Sections> read_sections(const std::string& relative) {
  const std::string path = repository_path(relative);
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "vector file missing or unreadable: " << relative << " (looked for " << path
                  << ")";
    return std::nullopt;
  }
  Sections sections;
  SectionRecord record;
  std::string line, section;
  // Skipping empty records makes repeated blank lines harmless, and means a section without
  // records gets no entry in the map. The clear is needed because a moved-from map has unspecified
  // contents.
  auto flush = [&] {
    if (!record.empty()) sections[section].push_back(std::move(record));
    record.clear();
  };
  while (std::getline(in, line)) {
    if (line.empty()) {
      flush();
    } else if (line[0] == '[') {
      flush();
      // Cuts the first and last characters, so "[modexp]" gives "modexp"; the closing bracket must
      // be the line's last character.
      section = line.substr(1, line.size() - 2);
    } else {
      const size_t eq = line.find(" = ");
      // Splits at the first " = " and passes over lines without one. A field repeated within a
      // record replaces the earlier value.
      if (eq != std::string::npos) record[line.substr(0, eq)] = line.substr(eq + 3);
    }
  }
  // The last record may end at the end of the file, with no blank line after it.
  flush();
  return sections;
}

// The path is returned even when the file is missing; read_cavp then fails to open it and returns
// no records, adding no second failure.
std::string nist_vector_path(const std::string& relative) {
  std::string path = std::string(kNistVectorDir) + "/" + relative;
  if (!std::filesystem::is_regular_file(path)) {
    ADD_FAILURE() << "vector file missing (install python3-cryptography-vectors): " << path;
  }
  return path;
}

std::vector<CavpRecord> read_cavp(const std::string& relative) {
  const std::string path = nist_vector_path(relative);
  std::ifstream file(path);
  std::vector<CavpRecord> records;
  if (!file) return records;
  std::map<std::string, std::string> section;
  auto trim = [](std::string s) {
    const size_t b = s.find_first_not_of(" \t\r");
    const size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  };
  // Adjacent bracket lines build up one set of values: "[Keylen = 128]" then "[IVlen = 96]" keeps
  // both. The first bracket line after a record line clears the set. Blank and '#' lines are
  // skipped before the flag is touched, so they do not split a block.
  bool in_section_block = false;
  std::string line;
  while (std::getline(file, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      if (!in_section_block) section.clear();
      in_section_block = true;
      const std::string body = line.substr(1, line.size() - 2);
      const size_t eq = body.find('=');
      if (eq != std::string::npos) section[trim(body.substr(0, eq))] = trim(body.substr(eq + 1));
      continue;
    }
    in_section_block = false;
    if (line == "FAIL") {
      // A bare FAIL line belongs to the record most recently started.
      if (!records.empty()) records.back().fail = true;
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (name == "Count" || name == "COUNT") {
      records.emplace_back();
      // Copied, so later headers leave earlier records alone.
      records.back().section = section;
    }
    // The count is stored as a field as well; fields that come before the first count are dropped.
    if (!records.empty()) records.back().fields[name] = value;
  }
  return records;
}

}  // namespace orv_lc::test
