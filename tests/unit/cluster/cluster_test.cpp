#include "cluster/cluster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/scratch_dir.h"
#include "unit/cluster/fake_nodes.h"

namespace mivra::cluster {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A key file, an empty hosts file and a fake network of nodes.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteFile(key_path_, "KEY BYTES");
    testing::WriteFile(hosts_path_, "127.0.0.1 localhost\n");
  }

  Connector connector() { return Connector{.dial = network_.Dialer(), .hosts_file = hosts_path_}; }

  config::ClusterConfig section(std::vector<config::Node> nodes) {
    config::ClusterConfig section;
    section.JoinTokenManager = "SWMTKN-1-token";
    section.Nodes = std::move(nodes);
    section.PrivateKeyPath = key_path_;
    section.StorageName = "abcdefgh";
    section.VirtualIP = "10.0.0.100";
    section.RealIP = "10.0.0.1";
    return section;
  }

  testing::ScratchDir dir_;
  std::string key_path_ = dir_ / "id_rsa";
  std::string hosts_path_ = dir_ / "hosts";
  testing::FakeNetwork network_;
};

TEST_F(ClusterTest, NewNodeChecksDisksReadsTheHostnameAndRecordsItOnce) {
  auto shell = network_.Add("10.0.0.1", "node-a");

  auto node = NewNode("10.0.0.1", key_path_, {"/dev/sdb", "/dev/sdc"}, connector());
  ASSERT_TRUE(node) << node.error().Message();
  EXPECT_EQ(node->Hostname, "node-a");
  EXPECT_EQ(node->Disks, (std::vector<std::string>{"/dev/sdb", "/dev/sdc"}));
  EXPECT_EQ(node->sshClient, shell);
  EXPECT_THAT(shell->Commands(), ElementsAre("ls /dev/sdb /dev/sdc", "hostname"));
  EXPECT_THAT(network_.Dialled(), ElementsAre("10.0.0.1:22"));
  EXPECT_THAT(network_.Keys(), ElementsAre("KEY BYTES"));

  ASSERT_TRUE(NewNode("10.0.0.1", key_path_, {}, connector()));
  EXPECT_EQ(shell->Commands().at(2), "ls ");
  EXPECT_EQ(testing::ReadFile(hosts_path_), "127.0.0.1 localhost\n10.0.0.1 node-a\n");
}

TEST_F(ClusterTest, NewNodeFailures) {
  network_.Add("10.0.0.1", "node-a", {"/dev/sdz"});
  network_.RefuseKey("10.0.0.2");

  auto missing_disk = NewNode("10.0.0.1", key_path_, {"/dev/sdb", "/dev/sdz"}, connector());
  ASSERT_FALSE(missing_disk);
  EXPECT_EQ(missing_disk.error().Message(),
            "failed to check all node disk are exists on \"10.0.0.1\": failed to ssh execute \"ls /dev/sdb /dev/sdz\": "
            "ls: cannot access '/dev/sdz': No such file or directory\n: exit status 2");

  auto wrong_key = NewNode("10.0.0.2", key_path_, {}, connector());
  ASSERT_FALSE(wrong_key);
  EXPECT_THAT(wrong_key.error().Message(), ::testing::StartsWith("ssh: handshake failed"));

  auto no_key = NewNode("10.0.0.1", dir_ / "absent", {}, connector());
  ASSERT_FALSE(no_key);
  EXPECT_THAT(no_key.error().Message(),
              ::testing::StartsWith("failed to read private key file \"" + (dir_ / "absent") + "\": "));
  EXPECT_EQ(testing::ReadFile(hosts_path_), "127.0.0.1 localhost\n");
}

TEST_F(ClusterTest, NewClusterConnectsEveryDistinctMemberAndKeepsTheSection) {
  network_.Add("10.0.0.1", "node-a");
  network_.Add("10.0.0.2", "node-b");

  auto cluster = NewCluster(
      section({{"10.0.0.1", "stale", {"/dev/sdb"}}, {"10.0.0.2", "", {"/dev/sdb"}}, {"10.0.0.1", "", {"/dev/sdc"}}}),
      connector());
  ASSERT_TRUE(cluster) << cluster.error().Message();
  EXPECT_EQ(cluster->privateKey, "KEY BYTES");
  EXPECT_EQ(cluster->SwarmManagerIP, "10.0.0.2");
  EXPECT_EQ(Config(*cluster), section({{"10.0.0.1", "node-a", {"/dev/sdc"}}, {"10.0.0.2", "node-b", {"/dev/sdb"}}}));
  EXPECT_EQ(testing::ReadFile(hosts_path_), "127.0.0.1 localhost\n10.0.0.1 node-a\n10.0.0.2 node-b\n");
}

TEST_F(ClusterTest, NewClusterRefusesSectionsItCannotConnect) {
  EXPECT_EQ(NewCluster(section({}), connector()).error().Message(), "zero nodes were provided");
  EXPECT_EQ(NewCluster(section({{"10.0.0.1", "a", {"/dev/sdb"}}, {"", "", {}}}), connector()).error().Message(),
            R"(node at index 1 has empty host field: []config.Node{config.Node{IP:"10.0.0.1", Hostname:"a", )"
            R"(Disks:[]string{"/dev/sdb"}}, config.Node{IP:"", Hostname:"", Disks:[]string(nil)}})");
  config::ClusterConfig keyless = section({{"10.0.0.1", "", {}}});
  keyless.PrivateKeyPath = dir_ / "absent";
  EXPECT_EQ(NewCluster(keyless, connector()).error().Message(),
            "private file path does not exists \"" + keyless.PrivateKeyPath + "\"");
  EXPECT_TRUE(network_.Dialled().empty());
}

TEST_F(ClusterTest, CheckTriesEveryNodeAndNamesEachThatFailed) {
  network_.Add("10.0.0.1", "node-a");
  network_.RefuseKey("10.0.0.2");

  auto cluster = NewCluster(section({{"10.0.0.2", "", {}}, {"10.0.0.1", "", {}}, {"10.0.0.3", "", {}}}), connector());

  ASSERT_FALSE(cluster);
  EXPECT_EQ(cluster.error().Message(),
            "failed to check cluster: [ssh: handshake failed: ssh: unable to authenticate, attempted methods [none "
            "publickey], no supported methods remain failed to connect to \"10.0.0.3:22\": dial tcp 10.0.0.3:22: "
            "connect: connection refused]");
  EXPECT_THAT(network_.Dialled(), ElementsAre("10.0.0.2:22", "10.0.0.1:22", "10.0.0.3:22"));
}

TEST_F(ClusterTest, CheckNeedsNodesAndTheKey) {
  Cluster empty;
  empty.PrivateKeyPath = key_path_;
  EXPECT_EQ(Check(empty, connector()).error().Message(), "failed to check cluster: there are no defined nodes");

  Cluster keyless;
  keyless.Nodes.push_back(UnconnectedNode("10.0.0.1"));
  keyless.PrivateKeyPath = dir_ / "absent";
  EXPECT_THAT(Check(keyless, connector()).error().Message(),
              ::testing::StartsWith("failed to read private key file \"" + keyless.PrivateKeyPath + "\": "));
}

}  // namespace
}  // namespace mivra::cluster
