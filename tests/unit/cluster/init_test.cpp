/*
 * Runs clusterInit against a fake server and fake network whose shells record commands and file
 * copies, then compares those records with expected lists. SetUp adds three nodes, the third
 * failing the Docker probe, so both ways of preparing a node are walked through. The full-run test
 * builds each node's expected history from three blocks, preparing, joining and member updates,
 * whose order depends on the node's place in the list. The storage name is generated, so
 * expectations that need it are built from the configuration saved by init. The remaining tests
 * cover refusals, a larger cluster and failures part-way.
 */
#include "cluster/init.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster/membership.h"
#include "support/test_log.h"
#include "unit/cluster/fake_services.h"

namespace mivra::cluster {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The third node has a different disk from the others, so a mix-up of disks between nodes shows in
// the expected commands. Nodes also join in this order.
constexpr std::string_view kList = "10.0.0.1:/dev/sdb,10.0.0.2:/dev/sdb,10.0.0.3:/dev/sdc";

class ClusterInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts from an empty log, because the tests search it for text that must be absent as well
    // as present.
    testing::ClearTestLog();
    a_ = server_.network.Add("10.0.0.1", "node-a");
    b_ = server_.network.Add("10.0.0.2", "node-b");
    c_ = server_.network.Add("10.0.0.3", "node-c");
    // With this probe failing, node-c is given the full installation, while node-b goes straight
    // on to leaving its old swarm.
    c_->FailOn("docker info", "Cannot connect to the Docker daemon at unix:///var/run/docker.sock");
  }

  // Fixes the virtual IP, host name and key, so callers vary just the node list and listen
  // address. The list must parse, since the result is dereferenced; the check is EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  core::Result<void> init(const std::string& nodes = std::string(kList), const std::string& listen = "10.0.0.1") {
    auto parsed = ParseNodes(nodes);
    EXPECT_TRUE(parsed) << nodes;
    return clusterInit(listen, "10.0.0.100", "mivra.example", server_.key_path, *parsed, server_.Services());
  }

  // The remote commands a joining node receives from its own join on.
  std::vector<std::string> joinCommands(const std::string& ip, const std::string& storage_name) {
    const config::Config saved = server_.Saved();
    // The swarm join comes last, after configuration, storage, virtual IP, program and firewall
    // are in place. The firewall line always carries kList, so this helper fits only clusters made
    // from that list.
    return {"mkdir -p " + saved.App.ConfigDir,
            "/tmp/installer cluster -mount-storage -mount-storage-name " + storage_name + " -mount-storage-ip " + ip,
            "/tmp/installer cluster -virtual-ip-set",
            "/tmp/installer cluster -virtual-ip-configure 10.0.0.100 -virtual-ip-configure-real-ip " + ip,
            "mkdir -p " + saved.App.BinDir,
            "cp /tmp/installer " + saved.App.BinDir + "/installer",
            "pkill -9 " + installer2(),
            installer2() + " cluster -configure-firewall -nodes " + std::string(kList),
            "docker swarm join --token SWMTKN-1-managersecret 10.0.0.1:2377"};
  }
  // A second copy of the program, separate from /tmp/installer: this is the one stopped and run
  // again to update the firewall at a join.
  std::string installer2() const { return server_.dir_ / "tmp/installer2"; }

  testing::FakeServer server_;
  std::shared_ptr<testing::FakeShell> a_, b_, c_;
};

TEST_F(ClusterInitTest, InitialisesThreeNodesAndSavesTheClusterOnEach) {
  ::testing::internal::CaptureStdout();
  auto done = init();
  // Capturing ends before the ASSERT below, which leaves the test on failure and would otherwise
  // keep standard output captured.
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done) << done.error().Message();

  const config::Config saved = server_.Saved();
  // The name cannot be known beforehand, so it is read back, checked to be exactly eight lowercase
  // letters and reused in later expectations.
  const std::string name = saved.Cluster.StorageName;
  EXPECT_THAT(name, ::testing::MatchesRegex("[a-z]{8}"));
  EXPECT_EQ(saved.App.Host, "mivra.example");
  EXPECT_EQ(saved.Cluster.JoinTokenManager, "SWMTKN-1-managersecret");
  EXPECT_EQ(saved.Cluster.PrivateKeyPath, server_.key_path);
  EXPECT_EQ(saved.Cluster.VirtualIP, "10.0.0.100");
  EXPECT_EQ(saved.Cluster.RealIP, "10.0.0.1");
  // The input list holds just addresses and disks; the host names are learned from the nodes,
  // which is why each one receives a hostname command.
  EXPECT_THAT(saved.Cluster.Nodes, ElementsAre(config::Node{"10.0.0.1", "node-a", {"/dev/sdb"}},
                                               config::Node{"10.0.0.2", "node-b", {"/dev/sdb"}},
                                               config::Node{"10.0.0.3", "node-c", {"/dev/sdc"}}));
  // Replica counts follow the number of nodes, here 3.
  EXPECT_EQ(saved.Docker.StackServiceApiDeployReplicas, 3);
  EXPECT_EQ(saved.Docker.StackServiceNginxDeployReplicas, 3);

  // Order matters here: old stacks go before the swarm is left, the new swarm exists before its
  // tokens are read, and the stack is deployed after the last node has its Ceph files. The two
  // wildcards leave the content of those steps open, but exactly one entry must still stand at
  // each place.
  EXPECT_THAT(
      server_.Done(),
      ElementsAreArray(std::vector<::testing::Matcher<std::string>>{
          "install", "stack rm probe", "stack rm " + saved.Docker.StackDryRunName, "stack rm " + saved.Docker.StackName,
          "swarm leave", "swarm init 10.0.0.1", "swarm join-tokens", "ceph init cluster 10.0.0.1", ::testing::_,
          ::testing::_, "ceph init storage 10.0.0.1 8 storages " + std::string(kList), "virtual ip set",
          "virtual ip unit", "copy ceph dir 10.0.0.2", "copy ceph conf 10.0.0.2", "copy ceph dir 10.0.0.3",
          "copy ceph conf 10.0.0.3", "stack deploy " + saved.Docker.StackName + " " + saved.Docker.StackFilePath}));

  // The node with an engine skips the full installation; the one without gets it first.
  const std::string list(kList);
  std::vector<std::string> prepared_b = {"ls /dev/sdb",
                                         "hostname",
                                         "cat /etc/ceph/ceph.pub >> /root/.ssh/authorized_keys",
                                         "pkill -9 /tmp/installer",
                                         "/tmp/installer -purge",
                                         "docker info",
                                         "docker swarm leave --force",
                                         "/tmp/installer cluster -install",
                                         "/tmp/installer cluster -configure-firewall -nodes " + list};
  // Both histories start alike; node-c differs in its disk and in the installation steps inserted
  // next.
  std::vector<std::string> prepared_c = prepared_b;
  prepared_c[0] = "ls /dev/sdc";
  // Index 6 is the swarm leave, so the inserted commands land right after docker info at index 5,
  // whose failure is what calls for them.
  prepared_c.insert(prepared_c.begin() + 6,
                    {"/tmp/installer -make-example-config /root/config.yml",
                     "/tmp/installer cluster -check-nodes -nodes " + list + " -private-key /root/.ssh/cluster_id_rsa",
                     "/tmp/installer -accept-eula -install-by /root/config.yml -format json -quiet "
                     "-update-installer=false",
                     "/tmp/installer -purge"});
  // Sent to the existing nodes whenever another one joins. The program is stopped first and then
  // run with the complete node list.
  const std::vector<std::string> member_update = {"pkill -9 " + installer2(),
                                                  installer2() + " cluster -configure-firewall -nodes " + list};
  // node-b joins first and is then updated once, when node-c joins.
  std::vector<std::string> expected_b = prepared_b;
  std::ranges::copy(joinCommands("10.0.0.2", name), std::back_inserter(expected_b));
  std::ranges::copy(member_update, std::back_inserter(expected_b));
  // For node-c the blocks swap places: it is already updated during node-b's join, before its own.
  std::vector<std::string> expected_c = prepared_c;
  std::ranges::copy(member_update, std::back_inserter(expected_c));
  std::ranges::copy(joinCommands("10.0.0.3", name), std::back_inserter(expected_c));
  EXPECT_THAT(b_->Commands(), ElementsAreArray(expected_b));
  EXPECT_THAT(c_->Commands(), ElementsAreArray(expected_c));
  // The listening node is initialised locally, so its shell sees the two connection checks and one
  // update for each of the two joins, but no preparation.
  std::vector<std::string> expected_a = {"ls /dev/sdb", "hostname"};
  std::ranges::copy(member_update, std::back_inserter(expected_a));
  std::ranges::copy(member_update, std::back_inserter(expected_a));
  EXPECT_THAT(a_->Commands(), ElementsAreArray(expected_a));

  // Files: the key, the program, the configuration naming the node as its real IP, and the program
  // for the members' firewall at every join while the node is a member.
  const std::string config_copy = saved.App.ConfigFile + " 0640";
  const std::string member_copy = installer2() + " 0755";
  // The same swap shows in the copies: node-c receives the member program before its
  // configuration, node-b after it.
  for (const auto& [shell, ip, expected] :
       {std::tuple{b_, "10.0.0.2",
                   std::vector<std::string>{"/root/.ssh/cluster_id_rsa 0600", "/tmp/installer 0755", config_copy,
                                            member_copy, member_copy}},
        std::tuple{c_, "10.0.0.3",
                   std::vector<std::string>{"/root/.ssh/cluster_id_rsa 0600", "/tmp/installer 0755", member_copy,
                                            config_copy, member_copy}}}) {
    std::vector<std::string> copies;
    std::string copied_config;
    for (const testing::FakeCopy& copy : shell->Copies()) {
      copies.push_back(copy.remote_path + " " + copy.mode);
      if (copy.remote_path == saved.App.ConfigFile) copied_config = copy.content;
    }
    EXPECT_THAT(copies, ElementsAreArray(expected)) << ip;
    // The key and the program are the first two copies on both nodes. at() throws if fewer
    // arrived, instead of reading past the end.
    EXPECT_EQ(shell->Copies().at(0).content, testing::kClusterKey);
    EXPECT_EQ(shell->Copies().at(1).content, "the installer's bytes");
    // The copied text is read back through the real parser, so fields are compared and not
    // formatting.
    testing::WriteFile(server_.dir_ / "copied.yml", copied_config);
    auto node_config = config::ReadConfig(server_.dir_ / "copied.yml");
    ASSERT_TRUE(node_config);
    // The real IP is the node's own, while the node list must equal the one saved on the first
    // server.
    EXPECT_EQ(node_config->Cluster.RealIP, ip);
    EXPECT_EQ(node_config->Cluster.Nodes, saved.Cluster.Nodes);
    EXPECT_EQ(node_config->Docker.StackServiceApiDeployReplicas, 3);
  }

  EXPECT_EQ(printed, "\n\n\nThe cluster has been initiated successfully\n\n\nURL: " + saved.GetUrlUiAdminArea() + "\n");
  EXPECT_THAT(printed, HasSubstr("://mivra.example:"));
  EXPECT_EQ(testing::ReadFile(server_.hosts_path),
            "127.0.0.1 localhost\n10.0.0.1 node-a\n10.0.0.2 node-b\n10.0.0.3 node-c\n");
  const std::string log = testing::TestLogContents();
  // The arguments are logged with the key's path, which is no secret in itself.
  EXPECT_THAT(log, HasSubstr("{10.0.0.1 " + list + " " + server_.key_path + " " + name + " 10.0.0.100 10.0.0.1}"));
  // Looks for the tail of the token, so a log line that masked only its SWMTKN prefix would still
  // fail.
  EXPECT_THAT(log, Not(HasSubstr("managersecret")));
}

// All cases share one fake server, so the two empty-record checks at the end cover every refusal
// above them.
TEST_F(ClusterInitTest, RefusesBeforeAnyChange) {
  const std::string key = server_.key_path;
  const std::string three(kList);
  struct Case {
    std::string nodes;
    std::string listen;
    std::string hostname;
    std::string key_path;
    std::string error;
  };
  // Each case spoils one argument and keeps the others valid, so the message can only come from
  // that argument. Two nodes are too few, four are enough but even, and the hosts file exists
  // without being a key.
  const std::vector<Case> cases = {
      {"10.0.0.1:/dev/sdb,10.0.0.2:/dev/sdb", "10.0.0.1", "mivra.example", key,
       "2 nodes provided, expected 3 or more odd number of nodes"},
      {three + ",10.0.0.4:/dev/sdb", "10.0.0.1", "mivra.example", key,
       "4 nodes provided, expected 3 or more odd number of nodes"},
      {three, "10.0.0.9", "mivra.example", key, "failed to match \"10.0.0.9\" with any of the nodes IP address"},
      {three, "", "mivra.example", key, "listen IP is empty or was not specified"},
      {three, "10.0.0.1", "", key, "application hostname is empty or was not specified"},
      {three, "10.0.0.1", "mivra.example", "", "private key path is empty or was not specified"},
      {three, "10.0.0.1", "mivra.example", server_.dir_ / "missing",
       "private key file path does not exists \"" + server_.dir_ / "missing" + "\""},
      {three, "10.0.0.1", "mivra.example", server_.hosts_path,
       "failed to parse private key file \"" + server_.hosts_path + "\": ssh: no key found"},
  };
  for (const Case& refused : cases) {
    // Calls clusterInit directly, because the init helper fixes the host name and key that some
    // cases must change.
    auto done = clusterInit(refused.listen, "10.0.0.100", refused.hostname, refused.key_path,
                            *ParseNodes(refused.nodes), server_.Services());
    ASSERT_FALSE(done) << refused.error;
    EXPECT_EQ(done.error().Message(), refused.error);
  }

  // Without an installation nothing else is looked at.
  std::filesystem::remove(server_.config_path);
  // One node and an empty listen address would each be refused on their own; getting the
  // missing-file message shows that the configuration is checked first.
  auto done = init("10.0.0.1:/dev/sdb", "");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(),
            "config file not found by path \"" + server_.config_path + "\". Maybe you need to make fresh installaion");
  EXPECT_THAT(server_.Done(), IsEmpty());
  EXPECT_THAT(server_.network.Dialled(), IsEmpty());
}

// Five is the next odd number after three, so the size rule is a minimum plus oddness and not a
// fixed size.
TEST_F(ClusterInitTest, FiveNodesPass) {
  server_.network.Add("10.0.0.4", "node-d");
  server_.network.Add("10.0.0.5", "node-e");
  ::testing::internal::CaptureStdout();
  auto done = init(std::string(kList) + ",10.0.0.4:/dev/sdb,10.0.0.5:/dev/sdb");
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(server_.Saved().Docker.StackServiceApiDeployReplicas, 5);
}

TEST_F(ClusterInitTest, AJoinThatFailsToMountLeavesTheNodeWithoutConfiguration) {
  b_->FailOn("/tmp/installer cluster -mount-storage", "mount error 2 = No such file or directory");
  auto done = init();
  ASSERT_FALSE(done);
  // The configuration is saved before the nodes join, so the storage name can be read even after a
  // failed join.
  const config::Config saved = server_.Saved();
  EXPECT_THAT(done.error().Message(), ::testing::StartsWith("failed to join node \"10.0.0.2\": failed to mount \"" +
                                                            saved.Cluster.StorageName + "\" on \"10.0.0.2\": "));
  // The configuration directory is made before the mount is tried, so the failed join removes it
  // again as its last command.
  EXPECT_EQ(b_->Commands().back(), "rm -rf " + saved.App.ConfigDir);
  // The first failed join ends the run: node-c was prepared but is never told to join.
  EXPECT_THAT(c_->Commands(), Not(::testing::Contains(HasSubstr("docker swarm join"))));
}

// Both nodes fail the same command and only the error text differs. Being in no swarm already is
// the wanted state, so node-b goes on; a timeout leaves the state unknown, so node-c stops the
// run.
TEST_F(ClusterInitTest, PreparingPassesANodeInNoSwarmAndStopsAtOtherLeaveFailures) {
  b_->FailOn("docker swarm leave", "Error response from daemon: This node is not part of a swarm");
  c_->FailOn("docker swarm leave", "Error response from daemon: context deadline exceeded");
  auto done = init();
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().Message(),
              ::testing::StartsWith("failed to prepare node \"10.0.0.3\": failed to leave swarm on \"10.0.0.3\": "));
  // The install command follows the leave, so its presence or absence shows which node got past
  // it.
  EXPECT_THAT(b_->Commands(), ::testing::Contains("/tmp/installer cluster -install"));
  EXPECT_THAT(c_->Commands(), Not(::testing::Contains("/tmp/installer cluster -install")));
}

}  // namespace
}  // namespace mivra::cluster
