#include "core/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>

namespace mivra::settings {
namespace {

using std::chrono::seconds;

// The dry run's wait for each MIVRA_DRY_RUN_WAIT; anything but a positive whole number keeps 360 s.
TEST(DryRunWaitTest, TakesPositiveWholeSecondsFromTheEnvironment) {
  const struct {
    std::optional<std::string> value;
    seconds wait;
  } cases[] = {
      {std::nullopt, seconds(360)}, {"20", seconds(20)},   {"", seconds(360)},    {"0", seconds(360)},
      {"-5", seconds(360)},         {"20s", seconds(360)}, {"abc", seconds(360)},
  };
  for (const auto& [value, wait] : cases) {
    if (value) {
      ::setenv("MIVRA_DRY_RUN_WAIT", value->c_str(), 1);
    } else {
      ::unsetenv("MIVRA_DRY_RUN_WAIT");
    }
    EXPECT_EQ(DryRunWait(), wait) << value.value_or("unset");
  }
  ::unsetenv("MIVRA_DRY_RUN_WAIT");
}

// The update service's periods read their own variables, with the same whole seconds as the dry run's wait.
TEST(ServicePeriodsTest, TakePositiveWholeSecondsFromTheirOwnVariables) {
  const struct {
    const char* variable;
    seconds (*period)();
    seconds fallback;
  } periods[] = {
      {"MIVRA_UPDATE_LOOP_INTERVAL", UpdateLoopInterval, seconds(900)},
      {"MIVRA_RENEW_INTERVAL", RenewInterval, seconds(604800)},
  };
  for (const auto& [variable, period, fallback] : periods) {
    ::unsetenv(variable);
    EXPECT_EQ(period(), fallback) << variable;
    ::setenv(variable, "7", 1);
    EXPECT_EQ(period(), seconds(7)) << variable;
    ::setenv(variable, "0", 1);
    EXPECT_EQ(period(), fallback) << variable;
    ::unsetenv(variable);
  }
}

}  // namespace
}  // namespace mivra::settings
