#include "core/strings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mivra::core {
namespace {

using ::testing::ElementsAre;

TEST(SplitTest, KeepsEmptyPieces) {
  EXPECT_THAT(Split("a:b", ':'), ElementsAre("a", "b"));
  EXPECT_THAT(Split("host:5000/api:1.2.3", ':'), ElementsAre("host", "5000/api", "1.2.3"));
  EXPECT_THAT(Split(":a:", ':'), ElementsAre("", "a", ""));
  EXPECT_THAT(Split("", ':'), ElementsAre(""));
}

TEST(TrimSpaceTest, RemovesAsciiWhiteSpaceAroundOnly) {
  EXPECT_EQ(TrimSpace(" \t 22 \r\n"), "22");
  EXPECT_EQ(TrimSpace("a b"), "a b");
  EXPECT_EQ(TrimSpace(" \v\f "), "");
  EXPECT_EQ(TrimSpace(""), "");
}

}  // namespace
}  // namespace mivra::core
