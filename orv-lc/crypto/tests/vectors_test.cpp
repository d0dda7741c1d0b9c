// The vector readers themselves: a file is found from any working directory, and a missing one
// fails the test that wanted it with a message naming the file and the path looked at.
#include "vectors.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orv_lc::test {
namespace {

// The messages of the failures `fn` records, kept from the running test.
std::vector<std::string> failures_of(const std::function<void()>& fn) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    fn();
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i) {
    EXPECT_TRUE(results.GetTestPartResult(i).nonfatally_failed());
    messages.push_back(results.GetTestPartResult(i).message());
  }
  return messages;
}

// Runs the test's body in another working directory and comes back.
class ElsewhereTest : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = std::filesystem::current_path();
    std::filesystem::current_path("/");
  }
  void TearDown() override { std::filesystem::current_path(before_); }

 private:
  std::filesystem::path before_;
};

TEST_F(ElsewhereTest, FilesAreFoundFromAnyWorkingDirectory) {
  std::optional<Sections> bn;
  EXPECT_TRUE(failures_of([&] {
                bn = read_sections("orv-lc/crypto/fipsmodule/bn/tests/bn_vectors.txt");
              }).empty());
  ASSERT_TRUE(bn);
  EXPECT_FALSE((*bn)["text"].empty());
  EXPECT_FALSE((*bn)["modexp"].empty());
  EXPECT_TRUE(
      failures_of([] { EXPECT_GT(read_wycheproof("primality_test.json").size(), 0u); }).empty());
}

TEST_F(ElsewhereTest, AMissingFileFailsNamingItAndWhereItWasLookedFor) {
  struct Case {
    const char* what;
    std::function<void()> read;
    std::string name;  // as the test asked for it
    std::string path;  // where the reader looked
  };
  const std::string here = "orv-lc/crypto/tests/no_such_vectors.txt";
  std::string nist_path;
  failures_of([&] { nist_path = nist_vector_path("ciphers/no_such.rsp"); });
  const std::vector<Case> cases = {
      {"sectioned file", [&] { EXPECT_FALSE(read_sections(here)); }, here, repository_path(here)},
      {"Wycheproof file", [] { EXPECT_TRUE(read_wycheproof("no_such_test.json").is_null()); },
       "no_such_test.json", repository_path("third_party/wycheproof/no_such_test.json.gz")},
      {"Wycheproof tests",
       [] { EXPECT_EQ(0u, for_each_wycheproof_test("no_such_test.json", [](auto&, auto&) {})); },
       "no_such_test.json", repository_path("third_party/wycheproof/no_such_test.json.gz")},
      {"CAVP file", [] { EXPECT_TRUE(read_cavp("ciphers/no_such.rsp").empty()); },
       "ciphers/no_such.rsp", nist_path},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> messages = failures_of(c.read);
    ASSERT_EQ(1u, messages.size()) << c.what;
    EXPECT_NE(std::string::npos, messages[0].find(c.name)) << c.what << ": " << messages[0];
    EXPECT_NE(std::string::npos, messages[0].find(c.path)) << c.what << ": " << messages[0];
    EXPECT_TRUE(std::filesystem::path(c.path).is_absolute()) << c.what << ": " << c.path;
  }
}

}  // namespace
}  // namespace orv_lc::test
