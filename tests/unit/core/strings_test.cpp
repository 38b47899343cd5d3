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

}  // namespace
}  // namespace mivra::core
