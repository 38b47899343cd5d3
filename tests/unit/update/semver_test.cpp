/*
 * Checks ParseSemVer with tables of accepted and refused texts, the latter with their exact
 * messages, and then the ordering of the SemVer values it returns.
 */
#include "update/semver.h"

#include <gtest/gtest.h>

namespace mivra::update {
namespace {

TEST(SemVerTest, ParsesNumbersPreReleaseAndDropsBuildMetadata) {
  struct Case {
    std::string text;
    std::vector<std::uint64_t> numbers;
    std::vector<std::string> pre_release;
  };
  // The number count is free. The first '-' starts the pre-release and '+' ends it, so
  // 1.0.0-x-y.2+build.7 gives the numbers 1, 0, 0 and the identifiers x-y and 2.
  const Case cases[] = {
      {"1.1.18616", {1, 1, 18616}, {}},
      {"v2", {2}, {}},
      {"1.2.3.4", {1, 2, 3, 4}, {}},
      {"1.0.0-rc.1", {1, 0, 0}, {"rc", "1"}},
      {"1.0.0-x-y.2+build.7", {1, 0, 0}, {"x-y", "2"}},
      {"1.0+sha.5114f85", {1, 0}, {}},
  };
  for (const Case& test : cases) {
    auto parsed = ParseSemVer(test.text);
    ASSERT_TRUE(parsed.has_value()) << test.text << ": " << parsed.error().Message();
    EXPECT_EQ(parsed->numbers, test.numbers) << test.text;
    EXPECT_EQ(parsed->pre_release, test.pre_release) << test.text;
  }
}

TEST(SemVerTest, RefusesWhatIsNoVersion) {
  // The last row is 2^64, one more than a std::uint64_t can hold, so it must be refused instead of
  // wrapping to 0.
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty version"},
      {"latest", "invalid number \"latest\""},
      {"v", "invalid number \"\""},
      {"1..2", "invalid number \"\""},
      {"1.2.", "invalid number \"\""},
      {"V1.0", "invalid number \"V1\""},
      {" 1.0", "invalid number \" 1\""},
      {"1.0-", "invalid pre-release \"\""},
      {"1.0-rc..1", "invalid pre-release \"rc..1\""},
      {"1.0-rc_1", "invalid pre-release \"rc_1\""},
      {"1.0+", "invalid build metadata \"\""},
      {"18446744073709551616", "number \"18446744073709551616\" out of range"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = ParseSemVer(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().Message(), message) << text;
  }
}

TEST(SemVerTest, Ordering) {
  // Each row: a < b.
  const std::pair<std::string, std::string> ascending[] = {
      {"1.0.0", "1.0.1"},
      {"1.9.0", "1.10.0"},
      {"1.1.18616", "1.2.0"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-rc.1", "1.0.0-rc.1a"},
      {"1.0.0", "1.0.0.1"},
  };
  // Numbers compare by value, so 9 is below 10 and beta.2 below beta.11, while a numeric
  // identifier ranks below one with letters: rc.1 comes before rc.1a. The results are dereferenced
  // unchecked, so every row must parse.
  for (const auto& [a, b] : ascending) {
    const SemVer low = *ParseSemVer(a);
    const SemVer high = *ParseSemVer(b);
    EXPECT_LT(low, high) << a << " < " << b;
    EXPECT_GT(high, low) << b << " > " << a;
  }
  // Absent trailing numbers count as zero, and build metadata and the leading v play no part.
  const std::pair<std::string, std::string> equal[] = {{"1.2", "1.2.0"}, {"v1.2.0", "1.2.0+build.9"}};
  for (const auto& [a, b] : equal) EXPECT_EQ(*ParseSemVer(a), *ParseSemVer(b)) << a << " == " << b;
}

}  // namespace
}  // namespace mivra::update
