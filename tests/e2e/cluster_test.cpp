// installer cluster -check-nodes over nodes in network namespaces of the test's own, each with a real sshd:
// the installer runs on the test's side of their links, with /etc/hosts and /root bound to scratch files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/run_installer.h"
#include "support/files.h"
#include "support/missing_peer.h"
#include "support/scratch_dir.h"
#include "support/ssh_node.h"

namespace mivra {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ClusterCheckNodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MIVRA_REQUIRE_PEER(keys_.WhyNot());
    MIVRA_REQUIRE_PEER(side_.WhyNot());
    testing::WriteFile(dir_ / "hosts", "127.0.0.1 localhost\n");
    std::filesystem::create_directories(dir_ / "root");
  }

  // Runs `installer cluster -check-nodes` over `nodes` from the test's side, with the cluster key.
  core::RunOutcome checkNodes(const std::string& nodes) {
    core::RunOutcome run;
    const bool entered = side_.Run([&] {
      run = testing::RunInstaller({"cluster", "-check-nodes", "-nodes", nodes, "-private-key", keys_.ClientKeyFile()},
                                  {}, {{dir_ / "hosts", "/etc/hosts"}, {dir_ / "root", "/root"}});
    });
    EXPECT_TRUE(entered);
    return run;
  }

  testing::SshKeys keys_;
  testing::TestSide side_;
  testing::ScratchDir dir_;
};

TEST_F(ClusterCheckNodesTest, ConnectsEveryNodeAndRecordsItsName) {
  testing::SshNode a(keys_, side_, "node-a", 21), b(keys_, side_, "node-b", 22), c(keys_, side_, "node-c", 23);
  for (const testing::SshNode* node : {&a, &b, &c}) MIVRA_REQUIRE_PEER(node->WhyNot());

  const core::RunOutcome run =
      checkNodes(a.IP() + ":/dev/null," + b.IP() + ":/dev/null," + b.IP() + ":/dev/zero," + c.IP() + ":/dev/zero");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(testing::ReadFile(dir_ / "hosts"),
            "127.0.0.1 localhost\n198.18.21.2 node-a\n198.18.22.2 node-b\n198.18.23.2 node-c\n");
  const std::string known_hosts = testing::ReadFile(dir_ / "root/.ssh/known_hosts");
  for (const char* ip : {"198.18.21.2", "198.18.22.2", "198.18.23.2"}) EXPECT_THAT(known_hosts, HasSubstr(ip));

  // A second check finds every name recorded and every host key known.
  const core::RunOutcome again = checkNodes(a.IP() + ":/dev/null," + c.IP() + ":/dev/zero");
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(testing::ReadFile(dir_ / "hosts"),
            "127.0.0.1 localhost\n198.18.21.2 node-a\n198.18.22.2 node-b\n198.18.23.2 node-c\n");
}

TEST_F(ClusterCheckNodesTest, NamesTheUnreachableAndTheRefusingNodes) {
  testing::SshKeys other_keys;
  MIVRA_REQUIRE_PEER(other_keys.WhyNot());
  testing::SshNode good(keys_, side_, "node-good", 31), refusing(other_keys, side_, "node-refusing", 32);
  for (const testing::SshNode* node : {&good, &refusing}) MIVRA_REQUIRE_PEER(node->WhyNot());

  // 198.18.33.2 lies on no link of the test's side.
  const core::RunOutcome run =
      checkNodes(good.IP() + ":/dev/null," + refusing.IP() + ":/dev/null,198.18.33.2:/dev/null");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr("failed to check cluster: "));
  EXPECT_THAT(run.output, HasSubstr("198.18.32.2"));
  EXPECT_THAT(run.output, HasSubstr("198.18.33.2"));
  EXPECT_THAT(testing::ReadFile(dir_ / "hosts"), HasSubstr("198.18.31.2 node-good\n"));
  EXPECT_THAT(testing::ReadFile(dir_ / "hosts"), Not(HasSubstr("node-refusing")));
}

}  // namespace
}  // namespace mivra
