/*
 * Checks how a running cluster gains and loses nodes, and how its firewall zone is built, by
 * comparing recorded commands with expected ones. SetUp connects three members, so their records
 * already hold two connection commands before a test acts. For Add, the caller first appends the
 * new node to the cluster and then passes it separately, which lets the firewall list include it
 * from the start. Delete and destroyCluster run against fake services, while the firewall test
 * uses a local runner with command shims and needs no cluster.
 */
#include "cluster/membership.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster/firewall.h"
#include "support/missing_peer.h"
#include "support/shims.h"
#include "support/test_log.h"
#include "unit/cluster/fake_services.h"

namespace mivra::cluster {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A cluster of three members, 10.0.0.1 to 10.0.0.3, connected through the fake network.
class ClusterMembershipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ClearTestLog();
    for (int i = 1; i <= 3; ++i) {
      members_.push_back(server_.network.Add(core::Sprintf("10.0.0.%d", i), core::Sprintf("node-%d", i)));
    }
    config::ClusterConfig section;
    section.JoinTokenManager = "SWMTKN-1-managersecret";
    section.PrivateKeyPath = server_.key_path;
    section.StorageName = "storagex";
    section.VirtualIP = "10.0.0.100";
    section.RealIP = "10.0.0.1";
    // Names are left empty here; connecting asks each member for its host name.
    section.Nodes = {{"10.0.0.1", "", {"/dev/sdb"}}, {"10.0.0.2", "", {"/dev/sdb"}}, {"10.0.0.3", "", {"/dev/sdb"}}};
    // Connecting checks each member's disk and host name, which puts ls and hostname at the head
    // of every member's record.
    auto cluster = NewCluster(section, server_.Services().connector);
    // A fatal failure in SetUp keeps the test body from running, so no test works with an
    // unconnected cluster.
    ASSERT_TRUE(cluster) << cluster.error().Message();
    cluster_ = std::move(*cluster);
  }

  std::string installer2() const { return server_.dir_ / "tmp/installer2"; }

  testing::FakeServer server_;
  std::vector<std::shared_ptr<testing::FakeShell>> members_;
  Cluster cluster_;
};

TEST_F(ClusterMembershipTest, AddPreparesJoinsCephAndJoinsTheNewNode) {
  auto shell = server_.network.Add("10.0.0.4", "node-4");
  // Connecting the new node issues its first two commands, ls and hostname, before Add is called.
  auto node = NewNode("10.0.0.4", server_.key_path, {"/dev/sdc"}, server_.Services().connector);
  ASSERT_TRUE(node);
  cluster_.Nodes.push_back(*node);

  auto added = Add(cluster_, {*node}, server_.Services());
  ASSERT_TRUE(added) << added.error().Message();

  const std::string list = "10.0.0.1:/dev/sdb,10.0.0.2:/dev/sdb,10.0.0.3:/dev/sdb,10.0.0.4:/dev/sdc";
  const config::Config config = server_.Saved();
  EXPECT_THAT(
      shell->Commands(),
      ElementsAreArray(std::vector<std::string>{
          "ls /dev/sdc", "hostname", "cat /etc/ceph/ceph.pub >> /root/.ssh/authorized_keys", "pkill -9 /tmp/installer",
          "/tmp/installer -purge", "docker info", "docker swarm leave --force", "/tmp/installer cluster -install",
          "/tmp/installer cluster -configure-firewall -nodes " + list, "mkdir -p " + config.App.ConfigDir,
          "/tmp/installer cluster -mount-storage -mount-storage-name storagex -mount-storage-ip 10.0.0.4",
          "/tmp/installer cluster -virtual-ip-set",
          "/tmp/installer cluster -virtual-ip-configure 10.0.0.100 -virtual-ip-configure-real-ip 10.0.0.4",
          "mkdir -p " + config.App.BinDir, "cp /tmp/installer " + config.App.BinDir + "/installer",
          "pkill -9 " + installer2(), installer2() + " cluster -configure-firewall -nodes " + list,
          "docker swarm join --token SWMTKN-1-managersecret 10.0.0.3:2377"}));
  // Existing members get just one firewall update, with the new node in the list, and are not
  // prepared again.
  for (const auto& member : members_) {
    EXPECT_THAT(member->Commands(), ElementsAre("ls /dev/sdb", "hostname", "pkill -9 " + installer2(),
                                                installer2() + " cluster -configure-firewall -nodes " + list));
  }
  // The Ceph directory is copied twice: once before the node joins Ceph and once more, with the
  // configuration file, when it joins the cluster.
  EXPECT_THAT(server_.Done(), ElementsAre("copy ceph dir 10.0.0.4", "join ceph 10.0.0.4", "copy ceph dir 10.0.0.4",
                                          "copy ceph conf 10.0.0.4"));
  // Add leaves the node list as the caller built it; a second append would make this 5.
  EXPECT_EQ(cluster_.Nodes.size(), 4U);
}

TEST_F(ClusterMembershipTest, AFailedJoinRemovesTheNewNodesConfigurationAndKeepsTheTokenSecret) {
  auto shell = server_.network.Add("10.0.0.4", "node-4");
  // Fails the last step of joining, when the configuration directory already exists on the node
  // and has to be taken back.
  shell->FailOn("docker swarm join", "Error response from daemon: rpc error: code = Unavailable");
  auto node = NewNode("10.0.0.4", server_.key_path, {"/dev/sdc"}, server_.Services().connector);
  ASSERT_TRUE(node);
  cluster_.Nodes.push_back(*node);

  auto added = Add(cluster_, {*node}, server_.Services());
  ASSERT_FALSE(added);
  EXPECT_THAT(
      added.error().Message(),
      ::testing::StartsWith("failed to join node \"10.0.0.4:/dev/sdc\": failed joining to swarm on \"10.0.0.4\": "));
  // The failing command carries the token as an argument, so neither the error nor the log may
  // quote it unmasked.
  EXPECT_THAT(added.error().Message(), Not(HasSubstr("managersecret")));
  EXPECT_THAT(testing::TestLogContents(), Not(HasSubstr("managersecret")));
  const std::string removal = "rm -rf " + server_.Saved().App.ConfigDir;
  // Kept in one local vector so that both iterators below belong to the same object.
  const std::vector<std::string> commands = shell->Commands();
  // The removal is issued twice in a row at the end, and the test pins both.
  EXPECT_THAT(std::vector(commands.end() - 2, commands.end()), ElementsAre(removal, removal));
}

// A new node needs an existing member to join through, so an empty cluster is refused.
TEST_F(ClusterMembershipTest, AddRefusesWithoutMembers) {
  Cluster empty;
  auto added = Add(empty, {UnconnectedNode("10.0.0.4")}, server_.Services());
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Message(), "failed to join [\"\"]: there is no other nodes in cluster to join");
}

TEST_F(ClusterMembershipTest, DeleteRemovesTheSwarmNodeWithTheAddressAndMakesTheNodeLeave) {
  auto swarmNode = [](std::string id, std::string addr) {
    docker::SwarmNode node;
    node.ID = std::move(id);
    node.Status.Addr = std::move(addr);
    return node;
  };
  // leave_failure is what the node answers to docker swarm leave; when it is empty the command
  // succeeds.
  struct Case {
    std::string name;
    std::vector<docker::SwarmNode> listed;
    std::optional<std::string> leave_failure;
    std::vector<std::string> done;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"listed",
       {swarmNode("n1", "10.0.0.1"), swarmNode("n2", "10.0.0.2")},
       std::nullopt,
       {"swarm nodes", "swarm remove n2 force"},
       ""},
      {"under another address", {swarmNode("n2", "192.168.0.2")}, std::nullopt, {"swarm nodes"}, ""},
      {"in no swarm", {}, "Error response from daemon: This node is not part of a swarm", {"swarm nodes"}, ""},
      {"failing to leave",
       {},
       "Error response from daemon: context deadline exceeded",
       {"swarm nodes"},
       "failed to leave swarm on \"10.0.0.2\": "},
  };
  for (const Case& deleted : cases) {
    // A fresh server for each case keeps the records of one deletion out of the next.
    testing::FakeServer server;
    auto shell = server.network.Add("10.0.0.2", "node-2");
    if (deleted.leave_failure) shell->FailOn("docker swarm leave", *deleted.leave_failure);
    server.swarm_nodes = deleted.listed;
    auto done = Delete(cluster_, UnconnectedNode("10.0.0.2"), server.Services());
    EXPECT_EQ(done ? "" : done.error().Message().substr(0, deleted.error.size()), deleted.error) << deleted.name;
    EXPECT_THAT(server.Done(), ElementsAreArray(deleted.done)) << deleted.name;
    // The node is told to leave whether or not the swarm listed it.
    EXPECT_THAT(shell->Commands(), ElementsAre("docker swarm leave --force")) << deleted.name;
    // The node comes unconnected, so Delete opens the connection itself, once, with the key the
    // cluster was set up with.
    EXPECT_THAT(server.network.Keys(), ElementsAre(std::string(testing::kClusterKey))) << deleted.name;
  }
}

// Destroying has no result to check: failures show up in the log alone, and the local leave still
// follows a failed listing.
TEST_F(ClusterMembershipTest, DestroyGoesOnPastEveryFailureAndLogsIt) {
  server_.swarm_nodes_error = "Error response from daemon: This node is not a swarm manager.";
  destroyCluster(server_.Services());
  EXPECT_THAT(server_.Done(), ElementsAre("swarm nodes", "swarm leave"));
  EXPECT_THAT(testing::TestLogContents(),
              HasSubstr("failed to get swarm nodes: Error response from daemon: This node is not a swarm manager."));

  testing::FakeServer listed;
  docker::SwarmNode node;
  node.ID = "n1";
  // The same entry twice gives two removals, so the list is worked through entry by entry, without
  // merging duplicates.
  listed.swarm_nodes = {node, node};
  destroyCluster(listed.Services());
  EXPECT_THAT(listed.Done(),
              ElementsAre("swarm nodes", "swarm remove n1 force", "swarm remove n1 force", "swarm leave"));
}

TEST(ClusterFirewallTest, OpensTheZoneToTheNodesAndClosesTheCephServices) {
  MIVRA_REQUIRE_PEER(testing::ShimsMissing());
  testing::Shims shims;
  testing::ScratchDir dir;
  host::firewalld::FirewalldHost firewalld;
  firewalld.command_path = dir / "firewall-cmd";
  testing::WriteFile(firewalld.command_path, "");
  // Reports whatever unit is asked about as active, so the test does not depend on a running
  // firewalld.
  firewalld.unit_status = [](const core::Context&, std::string_view name) -> core::Result<host::UnitStatus> {
    host::UnitStatus status;
    status.Name = name;
    status.ActiveState = "active";
    return status;
  };
  core::LocalRunner runner;

  // Refused before any command is run: the full comparison at the end has no lines from this call.
  auto refused = configureFirewall(runner, core::Context::Background(), {}, firewalld);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "nodes hosts list is empty");

  ASSERT_TRUE(configureFirewall(runner, core::Context::Background(), {"10.0.0.1", "10.0.0.2"}, firewalld));
  // firewalld creates zones only in its permanent configuration, so the reload is needed before
  // the running firewall can accept rules for the new zone.
  std::vector<std::string> expected = {"firewall-cmd --get-zones", "firewall-cmd --permanent --new-zone=ceph",
                                       "firewall-cmd --reload"};
  // Each port or range is opened for TCP and UDP together, first in the running firewall and then
  // permanently. Eight entries therefore give 16 lines.
  for (const char* port : {"22", "2377", "7946", "4789", "6800-7300", "6789", "3300", "9283"}) {
    const std::string opened = core::Sprintf("--zone=ceph --add-port=%s/tcp --add-port=%s/udp", port, port);
    expected.push_back("firewall-cmd " + opened);
    expected.push_back("firewall-cmd --permanent " + opened);
  }
  // Each node becomes a /32 source, so the zone applies to that single address and not to its
  // network.
  for (const char* ip : {"10.0.0.1", "10.0.0.2"}) {
    expected.push_back(core::Sprintf("firewall-cmd --zone=ceph --add-source=%s/32", ip));
    expected.push_back(core::Sprintf("firewall-cmd --permanent --zone=ceph --add-source=%s/32", ip));
  }
  // Here the permanent change comes first, the reverse of the order above. No zone is named, so
  // firewalld applies it to the default zone. In all, 3 + 16 + 4 + 4 makes 27 expected lines.
  for (const char* service : {"ceph", "ceph-mon"}) {
    expected.push_back(core::Sprintf("firewall-cmd --permanent --remove-service=%s", service));
    expected.push_back(core::Sprintf("firewall-cmd --remove-service=%s", service));
  }
  EXPECT_THAT(shims.Lines(), ElementsAreArray(expected));
}

}  // namespace
}  // namespace mivra::cluster
