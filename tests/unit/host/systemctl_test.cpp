/*
 * Checks the wrappers around systemctl and journalctl by the command lines they produce and the
 * errors they return. Shims record each call and play back scripted exit codes and output, so a
 * test first sets the script, then calls the operation, then compares the recorded lines. The main
 * contract is order: services are handled one at a time, the first failure ends the loop, and a
 * failed start or restart is followed by a journal query whose text goes in front of the error.
 */
#include "host/systemctl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "support/missing_peer.h"
#include "support/shims.h"
#include "support/test_log.h"

namespace mivra::host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Operation = std::function<core::Result<void>(core::CommandRunner&, const std::vector<std::string>&)>;

class SystemCtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MIVRA_REQUIRE_PEER(testing::ShimsMissing());
    // Some tests search the log for text, which an earlier test could otherwise have left there.
    testing::ClearTestLog();
  }
  testing::Shims shims_;
  core::LocalRunner runner_;
};

TEST_F(SystemCtlTest, RunsTheCommandOncePerServiceInOrder) {
  const std::vector<std::pair<Operation, std::string>> cases = {
      {SystemCtlStart, "start"},   {SystemCtlRestart, "restart"}, {SystemCtlStop, "stop"},
      {SystemCtlEnable, "enable"}, {SystemCtlDisable, "disable"},
  };
  std::vector<std::string> expected;
  for (const auto& [operation, command] : cases) {
    ASSERT_TRUE(operation(runner_, {"docker", "firewalld.service"}).has_value()) << command;
    // An empty service list succeeds and runs nothing, which is why no line is added to the
    // expected ones for this call.
    ASSERT_TRUE(operation(runner_, {}).has_value()) << command;
    expected.push_back("systemctl " + command + " docker");
    expected.push_back("systemctl " + command + " firewalld.service");
  }
  // One comparison at the end covers five commands with two services each, ten lines, including
  // their order across operations.
  EXPECT_EQ(shims_.Lines(), expected);
}

TEST_F(SystemCtlTest, FirstFailureStopsTheLoop) {
  shims_.SetExits("systemctl", {1});
  auto stopped = SystemCtlStop(runner_, {"a", "b"});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_THAT(stopped.error().Message(), StartsWith("failed to execute 'systemctl stop a': failed \"systemctl stop a\" "
                                                    "with stdErr: \"\", stdOut: \"\", exitStatus: exit status 1"));
  EXPECT_EQ(stopped.error().ExitStatus(), 1);
  EXPECT_THAT(shims_.Lines(), ElementsAre("systemctl stop a"));
}

TEST_F(SystemCtlTest, FailedStartAndRestartCarryTheJournal) {
  shims_.SetOutput("journalctl", "Started a.\nFailed b.\n");
  // The codes are used up in call order: "start a" gets 0, "start b" gets 1, and "restart a" gets
  // 1. The start therefore fails on its second service and the restart on its first.
  shims_.SetExits("systemctl", {0, 1, 1});
  for (const auto& [operation, failed] :
       std::vector<std::pair<Operation, std::string>>{{SystemCtlStart, "start b"}, {SystemCtlRestart, "restart a"}}) {
    auto ran = operation(runner_, {"a", "b"});
    ASSERT_FALSE(ran.has_value());
    EXPECT_THAT(ran.error().Message(),
                StartsWith("Started a.\nFailed b.\n: failed to execute 'systemctl " + failed + "': "));
  }
  // The journal is asked for both services of the call, not just the failed one, even when
  // "restart a" fails before b is reached.
  EXPECT_THAT(shims_.Lines(),
              ElementsAre("systemctl start a", "systemctl start b", "journalctl -n 30 --no-pager --unit a --unit b",
                          "systemctl restart a", "journalctl -n 30 --no-pager --unit a --unit b"));
  EXPECT_THAT(testing::TestLogContents(), HasSubstr("Failed b.\n"));
}

TEST_F(SystemCtlTest, FailedJournalLeavesItsTextEmpty) {
  shims_.SetExits("systemctl", {1});
  shims_.SetExits("journalctl", {1});
  auto started = SystemCtlStart(runner_, {"a"});
  ASSERT_FALSE(started.has_value());
  // A journal that can't be read must not hide the systemctl error: the message keeps its shape
  // with nothing before the colon, and the journal's own failure goes to the log.
  EXPECT_THAT(started.error().Message(), StartsWith(": failed to execute 'systemctl start a': "));
  EXPECT_THAT(testing::TestLogContents(), HasSubstr("failed \"journalctl -n 30 --no-pager --unit a\""));
}

TEST_F(SystemCtlTest, StartAndEnableEnablesOnlyAfterAStart) {
  ASSERT_TRUE(SystemCtlStartAndEnable(runner_, {"docker"}).has_value());
  // The script is set after the first call has succeeded, so the 1 hits the second "start docker".
  // No second enable line may follow it.
  shims_.SetExits("systemctl", {1});
  EXPECT_FALSE(SystemCtlStartAndEnable(runner_, {"docker"}).has_value());
  EXPECT_THAT(shims_.Lines(), ElementsAre("systemctl start docker", "systemctl enable docker", "systemctl start docker",
                                          "journalctl -n 30 --no-pager --unit docker"));
}

TEST_F(SystemCtlTest, JournalCtlReturnsTheOutputAndRefusesEmptyNames) {
  shims_.SetOutput("journalctl", "line 1\nline 2\n");
  EXPECT_EQ(JournalCtl(runner_, {"a"}).value(), "line 1\nline 2\n");
  // One empty name refuses the whole list before anything runs, so even "a" is not queried a
  // second time.
  auto refused = JournalCtl(runner_, {"a", ""});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "empty service name");
  EXPECT_THAT(shims_.Lines(), ElementsAre("journalctl -n 30 --no-pager --unit a"));
}

}  // namespace
}  // namespace mivra::host
