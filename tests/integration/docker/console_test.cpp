// The application's console commands against the bench's api image on the engine of DOCKER_HOST.
#include "docker/console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/logger.h"
#include "support/docker_bench.h"
#include "support/test_log.h"

namespace mivra::docker {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kEmail = "admin@panel.test";

class ConsoleTest : public testing::DockerBenchLogTest {
 protected:
  // The console of the stack's API service, trying every 200 ms.
  static Console console(const testing::BenchStack& stack) {
    return Console{.api_service = stack.Service("api"), .stack = stack.Stack(), .interval = 200ms};
  }
  // Fails the test when the log shows a password or a login link.
  static void expectNoSecretLogged() {
    EXPECT_THAT(testing::TestLogContents(), Not(HasSubstr(testing::kConsolePassword)));
    EXPECT_THAT(testing::TestLogContents(), Not(HasSubstr(testing::ConsoleLoginLink(kEmail))));
  }

  core::Context background_ = core::Context::Background();
  const std::string api_image_ = testing::BenchImage("api", "1.0.0");
};

TEST_F(ConsoleTest, RunsEveryCommandAndReadsItsOutput) {
  testing::BenchStack stack("t-engine-console");
  const std::string api = stack.Start("api", api_image_);
  const Console commands = console(stack);
  const std::string state = std::string(testing::kConsoleStateDir) + "/";

  ASSERT_TRUE(commands.SetUuid(background_, "3f1c-uuid"));
  EXPECT_EQ(testing::BenchDocker({"exec", api, "cat", state + "uuid"}).std_out, "3f1c-uuid\n");

  // The application receives the e-mail in Base64 and prints the password with a blank line after it.
  auto password = commands.CreateAdmin(background_, kEmail);
  ASSERT_TRUE(password) << password.error().Message();
  EXPECT_EQ(*password, testing::kConsolePassword);
  EXPECT_EQ(testing::BenchDocker({"exec", api, "cat", state + "users"}).std_out, std::string(kEmail) + "\n");

  auto link = commands.GetAuthLink(background_, kEmail);
  ASSERT_TRUE(link) << link.error().Message();
  EXPECT_EQ(*link, testing::ConsoleLoginLink(kEmail));

  ASSERT_TRUE(commands.CheckForUpdates(background_));
  auto shown = commands.PassThrough(background_, {"updates:check"});
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_EQ(shown->ExecResult.StdOut, testing::ConsoleUpdatesCheck("1.0.0") + "\n");
  ASSERT_TRUE(ComputeResourceUpgrade(background_, api, kUpgradeDeadlineUpdate, 200ms));
  EXPECT_EQ(testing::BenchDocker({"exec", api, "cat", state + "upgrades"}).std_out, "upgraded\n");

  EXPECT_THAT(testing::TestLogContents(), HasSubstr(R"(try to create "admin@panel.test")"));
  EXPECT_THAT(testing::TestLogContents(), HasSubstr(R"(StdOut:"<masked>")"));
  expectNoSecretLogged();
}

TEST_F(ConsoleTest, AWarningOnStandardErrorFailsAtTheDeadlineWithoutShowingTheSecret) {
  testing::BenchStack stack("t-engine-console-warn");
  const std::string api = stack.Start("api", api_image_);
  testing::SetConsoleSwitch(api, testing::kConsoleDeprecationSwitch, true);
  const Console commands = console(stack);

  const core::Context short_deadline = background_.WithTimeout(1s);
  auto password = commands.CreateAdmin(short_deadline, kEmail);
  ASSERT_FALSE(password);
  EXPECT_THAT(password.error().Message(), HasSubstr("failed to exec command: failed to exec stack "));
  EXPECT_THAT(password.error().Message(),
              HasSubstr(R"(StdErr:\")" + std::string(testing::kConsoleDeprecation) + R"(\\n\")"));
  EXPECT_THAT(password.error().Message(), Not(HasSubstr(testing::kConsolePassword)));

  auto link = commands.GetAuthLink(background_.WithTimeout(1s), kEmail);
  ASSERT_FALSE(link);
  EXPECT_THAT(link.error().Message(), Not(HasSubstr(testing::ConsoleLoginLink(kEmail))));
  expectNoSecretLogged();

  auto uuid = commands.SetUuid(background_.WithTimeout(1s), "3f1c-uuid");
  ASSERT_FALSE(uuid);
  EXPECT_THAT(uuid.error().Message(), HasSubstr("failed to exec command: "));
}

TEST_F(ConsoleTest, EmptyOutputIsNoPasswordAndNoLink) {
  testing::BenchStack stack("t-engine-console-empty");
  const std::string api = stack.Start("api", api_image_);
  testing::SetConsoleSwitch(api, testing::kConsoleSilenceSwitch, true);
  const Console commands = console(stack);

  auto password = commands.CreateAdmin(background_, kEmail);
  ASSERT_FALSE(password);
  EXPECT_EQ(password.error().Message(), "stdout empty");
  auto link = commands.GetAuthLink(background_, kEmail);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Message(), R"(failed to get auth link for "admin@panel.test": stdout empty)");
}

}  // namespace
}  // namespace mivra::docker
