#include "core/random.h"

#include <gtest/gtest.h>

#include <map>

namespace mivra::core {
namespace {

TEST(RandStringTest, OnlyAlphabetCharactersOfTheGivenLength) {
  for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{37}, std::size_t{1000}}) {
    const auto text = randString(length, "xyz");
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    EXPECT_EQ(text->size(), length);
    EXPECT_EQ(text->find_first_not_of("xyz"), std::string::npos) << *text;
  }
  const std::string full = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const auto text = randString(64, full);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find_first_not_of(full), std::string::npos);
}

// 40 characters: folding the 64 six-bit values onto them (index % 40) would give 24 of them
// twice the chance of the other 16, i.e. 1250 or 625 hits instead of 1000. Honest counts stay
// within 6 standard deviations (about 190) of 1000, which chance misses once in billions of runs.
TEST(RandStringTest, EveryCharacterIsEquallyLikely) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
  const auto text = randString(40000, alphabet);
  ASSERT_TRUE(text.has_value());
  std::map<char, int> counts;
  for (const char c : *text) ++counts[c];
  ASSERT_EQ(counts.size(), alphabet.size());
  for (const auto& [character, count] : counts) {
    EXPECT_NEAR(count, 1000, 200) << "character " << character;
  }
}

TEST(RandStringTest, AlphabetOutOfRange) {
  EXPECT_EQ(randString(5, "").error().Message(), "random string alphabet of 0 characters: want 1 to 64");
  EXPECT_EQ(randString(5, std::string(65, 'a')).error().Message(),
            "random string alphabet of 65 characters: want 1 to 64");
}

}  // namespace
}  // namespace mivra::core
