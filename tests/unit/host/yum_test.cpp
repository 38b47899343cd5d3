/*
 * Checks that the yum and dnf helpers turn a package list or a repository address into one
 * non-interactive command line, and that a failure reaches the caller unchanged. Both tests run
 * the helpers through a local runner against recording shims, under a background context that sets
 * no deadline.
 */
#include "host/yum.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/missing_peer.h"
#include "support/shims.h"
#include "support/test_log.h"

namespace mivra::host {
namespace {

using ::testing::ElementsAre;

TEST(YumTest, EachOperationRunsOneAssumeYesCommand) {
  MIVRA_REQUIRE_PEER(testing::ShimsMissing());
  testing::Shims shims;
  core::LocalRunner runner;
  const core::Context background = core::Context::Background();
  // The eight names must end up in a single remove command, in this order, unlike services, which
  // systemctl gets one at a time.
  const std::vector<std::string> old_docker = {"docker",           "docker-client", "docker-client-latest",
                                               "docker-common",    "docker-latest", "docker-latest-logrotate",
                                               "docker-logrotate", "docker-engine"};
  ASSERT_TRUE(YumRemove(runner, background, old_docker).has_value());
  ASSERT_TRUE(YumInstall(runner, background, {"yum-utils", "lvm2"}).has_value());
  ASSERT_TRUE(DnfInstall(runner, background, {"docker-ce", "containerd.io"}).has_value());
  ASSERT_TRUE(DnfAddRepo(runner, background, "https://download.example/linux/centos/docker-ce.repo").has_value());
  EXPECT_THAT(shims.Lines(),
              ElementsAre("yum --assumeyes remove docker docker-client docker-client-latest docker-common "
                          "docker-latest docker-latest-logrotate docker-logrotate docker-engine",
                          "yum --assumeyes install yum-utils lvm2", "dnf --assumeyes install docker-ce containerd.io",
                          "dnf --assumeyes config-manager --add-repo "
                          "https://download.example/linux/centos/docker-ce.repo"));
}

TEST(YumTest, FailureIsTheRunnersOwn) {
  MIVRA_REQUIRE_PEER(testing::ShimsMissing());
  testing::Shims shims;
  core::LocalRunner runner;
  shims.SetOutput("dnf", "No match for argument: nothing\n");
  // The scripted output and exit code together shape the error below: the command in quotes, the
  // output in brackets without its trailing newline, then the exit status.
  shims.SetExits("dnf", {1});
  auto installed = DnfInstall(runner, core::Context::Background(), {"nothing"});
  ASSERT_FALSE(installed.has_value());
  // The text is compared in full, so a prefix added by the helper would fail the test.
  EXPECT_EQ(installed.error().Message(),
            "failed to execute \"dnf --assumeyes install nothing\" [No match for argument: nothing]: exit status 1");
}

}  // namespace
}  // namespace mivra::host
