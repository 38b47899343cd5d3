// The application's console commands against the test API image on the real engine of DOCKER_HOST.
#include "docker/console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/logger.h"
#include "support/local_engine.h"
#include "support/test_log.h"

namespace mivra::docker {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kEmail = "admin@panel.test";
constexpr const char* kPassword = "pw-admin@panel.test";
constexpr const char* kLink = "https://panel.test/auth/once?user=admin@panel.test&token=t1";

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MIVRA_REQUIRE_ENGINE();
    testing::ClearTestLog();
    logger::Get().SetLevel(logger::Level::Debug);
  }
  void TearDown() override { logger::Get().SetLevel(logger::Level::Info); }

  // The console of the stack's API service, trying every 200 ms.
  static Console console(const testing::StackContainers& stack) {
    return Console{.api_service = stack.Service("api"), .stack = stack.Stack(), .interval = 200ms};
  }
  // Fails the test when the log shows a password or a login link.
  static void expectNoSecretLogged() {
    EXPECT_THAT(testing::TestLogContents(), Not(HasSubstr(kPassword)));
    EXPECT_THAT(testing::TestLogContents(), Not(HasSubstr("token=")));
  }

  core::Context background_ = core::Context::Background();
};

TEST_F(ConsoleTest, RunsEveryCommandAndReadsItsOutput) {
  testing::StackContainers stack("t-engine-console");
  const std::string api = stack.Start("api", testing::kApiImage);
  const Console commands = console(stack);

  ASSERT_TRUE(commands.SetUuid(background_, "3f1c-uuid"));
  EXPECT_EQ(testing::Docker({"exec", api, "cat", "/tmp/uuid"}), "3f1c-uuid");

  // The application receives the e-mail in Base64 and prints the password with blank lines after it.
  auto password = commands.CreateAdmin(background_, kEmail);
  ASSERT_TRUE(password) << password.error().Message();
  EXPECT_EQ(*password, kPassword);

  auto link = commands.GetAuthLink(background_, kEmail);
  ASSERT_TRUE(link) << link.error().Message();
  EXPECT_EQ(*link, kLink);

  ASSERT_TRUE(commands.CheckForUpdates(background_));
  auto shown = commands.PassThrough(background_, {"updates:check"});
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_EQ(shown->ExecResult.StdOut, "no new updates\n");
  ASSERT_TRUE(ComputeResourceUpgrade(background_, api, kUpgradeDeadlineUpdate, 200ms));

  EXPECT_THAT(testing::TestLogContents(), HasSubstr(R"(try to create "admin@panel.test")"));
  EXPECT_THAT(testing::TestLogContents(), HasSubstr(R"(StdOut:"<masked>")"));
  expectNoSecretLogged();
}

TEST_F(ConsoleTest, AWarningOnStandardErrorFailsAtTheDeadlineWithoutShowingTheSecret) {
  testing::StackContainers stack("t-engine-console-warn");
  stack.Start("api", testing::kApiImage, {}, {"PHP_MODE=warn"});
  const Console commands = console(stack);

  const core::Context short_deadline = background_.WithTimeout(1s);
  auto password = commands.CreateAdmin(short_deadline, kEmail);
  ASSERT_FALSE(password);
  EXPECT_THAT(password.error().Message(), HasSubstr("failed to exec command: failed to exec stack "));
  EXPECT_THAT(password.error().Message(), HasSubstr(R"(StdErr:\"PHP Deprecated: a deprecated call\\n\")"));
  EXPECT_THAT(password.error().Message(), Not(HasSubstr(kPassword)));

  auto link = commands.GetAuthLink(background_.WithTimeout(1s), kEmail);
  ASSERT_FALSE(link);
  EXPECT_THAT(link.error().Message(), Not(HasSubstr("token=")));
  expectNoSecretLogged();

  auto uuid = commands.SetUuid(background_.WithTimeout(1s), "3f1c-uuid");
  ASSERT_FALSE(uuid);
  EXPECT_THAT(uuid.error().Message(), HasSubstr("failed to exec command: "));
}

TEST_F(ConsoleTest, EmptyOutputIsNoPasswordAndNoLink) {
  testing::StackContainers stack("t-engine-console-empty");
  stack.Start("api", testing::kApiImage, {}, {"PHP_MODE=empty"});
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
