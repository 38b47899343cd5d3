#include "core/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/test_log.h"

namespace mivra::core {
namespace {

using ::testing::HasSubstr;

TEST(MarshalTest, EncodesCompactJson) {
  EXPECT_EQ(Marshal(nlohmann::json{{"b", 1}, {"a", {true, nullptr, "x"}}}), R"({"a":[true,null,"x"],"b":1})");
  nlohmann::ordered_json ordered;
  ordered["zeta"] = 1;
  ordered["alpha"] = "é";
  EXPECT_EQ(Marshal(ordered), R"({"zeta":1,"alpha":"é"})");
}

TEST(MarshalTest, InvalidTextIsLoggedAndReturned) {
  testing::ClearTestLog();
  const auto encoded = Marshal(nlohmann::json{{"name", "bad \xFF byte"}});
  ASSERT_FALSE(encoded.has_value());
  EXPECT_THAT(encoded.error().Message(), HasSubstr("invalid UTF-8 byte"));
  EXPECT_THAT(testing::TestLogContents(), HasSubstr("failed to marshal {\"name\":\"bad \xEF\xBF\xBD byte\"}: "));
}

}  // namespace
}  // namespace mivra::core
