// The update service mode in the installation sandbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/missing_peer.h"
#include "support/sandbox.h"

namespace mivra::testing {
namespace {

using ::testing::HasSubstr;

TEST(UpdateServiceSandboxTest, WithoutAnInstallationEndsOnTheConfigurationInPlainTextWhateverTheFormat) {
  const Sandbox sandbox(INSTALLER_PATH);
  MIVRA_REQUIRE_PEER(sandbox.WhyNot());

  const core::CapturedRun run = sandbox.Run({"-run-update-service", "-format", "json"}, std::chrono::minutes(2));

  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->ExitStatus(), 1);
  EXPECT_THAT(run.std_out, HasSubstr(R"(level=fatal msg="failed to load config can't find installation by config: )"));
  EXPECT_THAT(run.std_out,
              ::testing::ContainsRegex(R"(^time="[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")"));
}

}  // namespace
}  // namespace mivra::testing
