#include "cli/cluster_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace mivra::cli {
namespace {

using ::testing::HasSubstr;

TEST(ClusterCommand, ParseOutcomesGiveTheExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string diagnostics;
  };
  const std::vector<Case> cases = {
      {{}, 0, ""},
      {{"-h"}, 0, "Usage of cluster:\n"},
      {{"-nodes"}, 2, "flag needs an argument: -nodes\nUsage of cluster:\n"},
      {{"-unknown"}, 2, "flag provided but not defined: -unknown\nUsage of cluster:\n"},
  };
  for (const auto& [args, status, diagnostics] : cases) {
    std::ostringstream out;
    auto run = ClusterCommand(args, out);
    ASSERT_TRUE(run) << ::testing::PrintToString(args);
    EXPECT_EQ(*run, status) << ::testing::PrintToString(args);
    EXPECT_TRUE(out.str().starts_with(diagnostics)) << out.str();
  }
}

TEST(ClusterCommand, ListsEveryFlagWithItsUsageAndDefault) {
  std::ostringstream out;
  ASSERT_TRUE(ClusterCommand({"-help"}, out));
  EXPECT_THAT(out.str(),
              HasSubstr("  -private-key string\n    \tpath to SSH private key (default \"/root/.ssh/id_rsa\")\n"));
  EXPECT_THAT(out.str(), HasSubstr("  -nodes string\n    \tcomma separated list of IP:/dev/disk\n"));
  EXPECT_THAT(out.str(), HasSubstr("  -virtual-ip-configure-real-ip string\n"));
  EXPECT_THAT(out.str(), HasSubstr("  -mount-storage-ip string\n    \tmount IP address\n"));
}

TEST(ClusterCommand, ReturnsTheActionsError) {
  std::ostringstream out;
  auto run = ClusterCommand({"-init", "10.0.0.1"}, out);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Message(), R"(failed to parse "": empty string provided)");
}

}  // namespace
}  // namespace mivra::cli
