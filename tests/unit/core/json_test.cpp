/*
 * Covers turning JSON values into text and reading integer fields with a range check. Marshal
 * returns a Result and logs a failure, while ReadField throws std::out_of_range, so the two halves
 * check errors differently.
 */
#include "core/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_field.h"
#include "support/test_log.h"

namespace mivra::core {
namespace {

using ::testing::HasSubstr;

TEST(MarshalTest, EncodesCompactJson) {
  // The plain json type sorts its keys, so a comes before b; ordered_json below keeps the order of
  // insertion.
  EXPECT_EQ(Marshal(nlohmann::json{{"b", 1}, {"a", {true, nullptr, "x"}}}), R"({"a":[true,null,"x"],"b":1})");
  nlohmann::ordered_json ordered;
  ordered["zeta"] = 1;
  ordered["alpha"] = "é";
  EXPECT_EQ(Marshal(ordered), R"({"zeta":1,"alpha":"é"})");
}

TEST(MarshalTest, InvalidTextIsLoggedAndReturned) {
  testing::ClearTestLog();
  // The byte FF never occurs in valid UTF-8. The error is returned, and the logged copy of the
  // value shows the replacement character U+FFFD (EF BF BD) in its place.
  const auto encoded = Marshal(nlohmann::json{{"name", "bad \xFF byte"}});
  ASSERT_FALSE(encoded.has_value());
  EXPECT_THAT(encoded.error().Message(), HasSubstr("invalid UTF-8 byte"));
  EXPECT_THAT(testing::TestLogContents(), HasSubstr("failed to marshal {\"name\":\"bad \xEF\xBF\xBD byte\"}: "));
}

TEST(ReadFieldTest, IntegersOutOfTheTargetsRangeAreErrors) {
  // An engine's exec record whose exit code no int holds, once undefined behaviour in the conversion.
  const auto inspect = nlohmann::json::parse(
      R"({"Ig":false,"ED":"e1","ContainerI`":"c1","R7unning":false,"ExitCode":177700000000020000000011227,"Pid":0})");
  // The exit code has 27 digits, more than any 64-bit integer holds, so the parser keeps it as a
  // floating-point number and the range check must cover that form too.
  int exit_code = 0;
  EXPECT_THROW(ReadField(inspect, "ExitCode", exit_code), std::out_of_range);

  struct Case {
    const char* document;
    bool fits;
    std::int64_t read;
  };
  // The rows sit on the edges of a 32-bit int: 2147483647 fits, even written with .0, and
  // 2147483648 does not. A plain narrowing of 18446744073709551615 would give -1 instead of an
  // error.
  for (const Case& c : {Case{R"({"n": 127})", true, 127}, Case{R"({"n": -2147483648})", true, -2147483648},
                        Case{R"({"n": 2147483647.0})", true, 2147483647}, Case{R"({"n": 2147483648})", false, 0},
                        Case{R"({"n": -2147483649})", false, 0}, Case{R"({"n": 18446744073709551615})", false, 0},
                        Case{R"({"n": -1e300})", false, 0}}) {
    int number = 0;
    if (c.fits) {
      ReadField(nlohmann::json::parse(c.document), "n", number);
      EXPECT_EQ(number, c.read) << c.document;
    } else {
      EXPECT_THROW(ReadField(nlohmann::json::parse(c.document), "n", number), std::out_of_range) << c.document;
    }
  }
  // The largest 64-bit value must pass unchanged, and -1 must be refused, not wrapped round to
  // that same value.
  std::uint64_t large = 0;
  ReadField(nlohmann::json::parse(R"({"n": 18446744073709551615})"), "n", large);
  EXPECT_EQ(large, 18446744073709551615U);
  EXPECT_THROW(ReadField(nlohmann::json::parse(R"({"n": -1})"), "n", large), std::out_of_range);
}

}  // namespace
}  // namespace mivra::core
