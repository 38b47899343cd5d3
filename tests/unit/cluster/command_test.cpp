#include "cluster/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config_file.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "unit/cluster/fake_nodes.h"

namespace mivra::cluster {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Procedures that record their calls and succeed, except the one named to fail.
Procedures recording(std::vector<std::string>& calls, const std::string& failing = "") {
  auto record = [&calls, failing](std::string call) -> core::Result<void> {
    const bool fails = call.starts_with(failing + " ") || call == failing;
    calls.push_back(std::move(call));
    if (!failing.empty() && fails) return std::unexpected(core::Error("it broke"));
    return {};
  };
  return {.init =
              [record](const std::string& listen, const std::string& vip, const std::string& app,
                       const std::string& key, const Nodes& nodes) {
                return record("init " + listen + " " + vip + " " + app + " " + key + " " + String(nodes));
              },
          .virtual_ip_set = [record] { return record("virtual-ip-set"); },
          .virtual_ip_configure =
              [record](const std::string& vip, const std::string& real) {
                return record("virtual-ip-configure " + vip + " " + real);
              },
          .configure_firewall =
              [record](const std::vector<std::string>& ips) {
                std::string call = "configure-firewall";
                for (const std::string& ip : ips) call += " " + ip;
                return record(call);
              },
          .install = [record](const core::Context&) { return record("install"); },
          .mount_storage =
              [record](const std::string& fs, const std::string& storage, const std::string& ip, const std::string& dir,
                       const std::string& old) {
                return record("mount " + fs + " " + storage + " " + ip + " " + dir + " " + old);
              },
          .add =
              [record](Cluster& cluster, const Nodes& added) {
                return record("add " + String(added) + " to " + std::to_string(cluster.Nodes.size()));
              },
          .remove = [record](Cluster&, const Node& node) { return record("delete " + node.IP); },
          .destroy = [record] { return record("destroy"); }};
}

// An environment that reaches no node and has no installed configuration.
Environment offline(Procedures procedures) {
  return {.connector = {.dial = {}, .hosts_file = ""}, .load_config = {}, .procedures = std::move(procedures)};
}

// Flags from the words given: "-name" for a boolean, "-name=value" for a text.
Flags flagsOf(const std::vector<std::string>& words) {
  Flags flags;
  const std::map<std::string, bool*> booleans = {
      {"-add-nodes", &flags.add_nodes},     {"-del-nodes", &flags.del_nodes},
      {"-destroy", &flags.destroy},         {"-virtual-ip-set", &flags.virtual_ip_set},
      {"-check-nodes", &flags.check_nodes}, {"-configure-firewall", &flags.configure_firewall},
      {"-install", &flags.install},         {"-mount-storage", &flags.mount_storage}};
  const std::map<std::string, std::string*> texts = {
      {"-init", &flags.init},
      {"-nodes", &flags.nodes},
      {"-private-key", &flags.private_key},
      {"-virtual-ip", &flags.virtual_ip},
      {"-virtual-ip-configure", &flags.virtual_ip_configure},
      {"-virtual-ip-configure-real-ip", &flags.virtual_ip_configure_real_ip}};
  for (const std::string& word : words) {
    const auto equals = word.find('=');
    if (equals == std::string::npos) {
      *booleans.at(word) = true;
    } else {
      *texts.at(word.substr(0, equals)) = word.substr(equals + 1);
    }
  }
  return flags;
}

struct DispatchCase {
  std::vector<std::string> flags;
  std::vector<std::string> calls;
};

TEST(ClusterRun, TheFirstChosenActionRunsAlone) {
  const std::vector<DispatchCase> cases = {
      {{}, {}},
      {{"-init=10.0.0.1", "-nodes=10.0.0.2:/dev/sdb", "-virtual-ip=10.0.0.9", "-virtual-ip-set", "-install"},
       {"init 10.0.0.1 10.0.0.9  /root/.ssh/id_rsa 10.0.0.2:/dev/sdb"}},
      {{"-virtual-ip-set", "-virtual-ip-configure=10.0.0.9", "-destroy"}, {"virtual-ip-set"}},
      {{"-virtual-ip-configure=10.0.0.9", "-virtual-ip-configure-real-ip=10.0.0.1", "-configure-firewall"},
       {"virtual-ip-configure 10.0.0.9 10.0.0.1"}},
      {{"-configure-firewall", "-nodes=10.0.0.3:/dev/sdb,10.0.0.2:/dev/sdb,10.0.0.3:/dev/sdc", "-install"},
       {"configure-firewall 10.0.0.3 10.0.0.2"}},
      {{"-install", "-mount-storage", "-destroy"}, {"install"}},
      {{"-destroy"}, {"destroy"}},
  };
  for (const auto& [words, calls] : cases) {
    std::vector<std::string> made;
    auto run = cluster::Run(flagsOf(words), offline(recording(made)));
    EXPECT_TRUE(run) << ::testing::PrintToString(words) << run.error().Message();
    EXPECT_EQ(made, calls) << ::testing::PrintToString(words);
  }
}

TEST(ClusterRun, MountsEveryStorageOntoItsDirectoryKeepingOldContentAside) {
  std::vector<std::string> made;
  ASSERT_TRUE(cluster::Run(flagsOf({"-mount-storage", "-check-nodes"}), offline(recording(made))));
  std::vector<std::string> expected;
  for (const auto& [storage, directory] : config::GetDefaults().GetMapStorageToDirectory()) {
    expected.push_back("mount  " + storage + "  " + directory + " " + directory + "_");
  }
  EXPECT_THAT(made, ::testing::UnorderedElementsAreArray(expected));
  EXPECT_EQ(made.size(), 8u);
}

TEST(ClusterRun, WrapsTheFailuresOfTheActionsItNames) {
  const std::vector<std::tuple<std::vector<std::string>, std::string, std::string>> cases = {
      {{"-init=10.0.0.1"}, "", R"(failed to parse "": empty string provided)"},
      {{"-configure-firewall", "-nodes=10.0.0.1"},
       "",
       R"(failed to parse "10.0.0.1": failed to parse "10.0.0.1" to IP:/dev/disk)"},
      {{"-configure-firewall", "-nodes=10.0.0.1:/dev/sdb"},
       "configure-firewall",
       "failed to configure firewall: it broke"},
      {{"-install"}, "install", "failed to install: it broke"},
      {{"-mount-storage"}, "mount", "it broke"},
      {{"-init=10.0.0.1", "-nodes=10.0.0.2:/dev/sdb"}, "init", "it broke"},
      {{"-check-nodes"}, "", R"(failed to parse "": empty string provided)"},
  };
  for (const auto& [words, failing, message] : cases) {
    std::vector<std::string> made;
    auto run = cluster::Run(flagsOf(words), offline(recording(made, failing)));
    ASSERT_FALSE(run) << ::testing::PrintToString(words);
    EXPECT_EQ(run.error().Message(), message);
  }
}

// An installed two-node cluster: its configuration file, key, hosts file and reachable nodes.
class MembershipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteFile(key_path_, "KEY");
    config::Config config = config::GetDefaults();
    config.App.ConfigFile = config_path_;
    config.Cluster.JoinTokenManager = "SWMTKN-1-token";
    config.Cluster.PrivateKeyPath = key_path_;
    config.Cluster.Nodes = {{"10.0.0.1", "node-a", {"/dev/sdb"}}, {"10.0.0.2", "node-b", {"/dev/sdb"}}};
    ASSERT_TRUE(config::SaveConfig(config_path_, config));
    for (const auto& [ip, name] : {std::pair{"10.0.0.1", "node-a"}, {"10.0.0.2", "node-b"}, {"10.0.0.3", "node-c"}}) {
      network_.Add(ip, name);
    }
  }

  Environment environment(const std::string& failing = "") {
    return {.connector = {.dial = network_.Dialer(), .hosts_file = dir_ / "hosts"},
            .load_config = [this] { return config::ReadConfig(config_path_); },
            .procedures = recording(calls_, failing)};
  }

  std::vector<config::Node> savedNodes() {
    auto saved = config::ReadConfig(config_path_);
    return saved ? saved->Cluster.Nodes : std::vector<config::Node>{};
  }

  testing::ScratchDir dir_;
  std::string key_path_ = dir_ / "id_rsa";
  std::string config_path_ = dir_ / "config.yml";
  testing::FakeNetwork network_;
  std::vector<std::string> calls_;
};

TEST_F(MembershipTest, AddsThenDeletesTheSameNodes) {
  auto run =
      cluster::Run(flagsOf({"-add-nodes", "-del-nodes", "-nodes=10.0.0.3:/dev/sdb,10.0.0.3:/dev/sdc"}), environment());

  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_THAT(calls_, ElementsAre("add 10.0.0.3:/dev/sdb,10.0.0.3:/dev/sdc to 3", "delete 10.0.0.3"));
  EXPECT_EQ(savedNodes(),
            (std::vector<config::Node>{{"10.0.0.1", "node-a", {"/dev/sdb"}}, {"10.0.0.2", "node-b", {"/dev/sdb"}}}));
}

TEST_F(MembershipTest, AddingRecordsTheNewNodesWithTheirHostNames) {
  ASSERT_TRUE(cluster::Run(flagsOf({"-add-nodes", "-nodes=10.0.0.3:/dev/sdc"}), environment()));
  EXPECT_EQ(savedNodes(), (std::vector<config::Node>{{"10.0.0.1", "node-a", {"/dev/sdb"}},
                                                     {"10.0.0.2", "node-b", {"/dev/sdb"}},
                                                     {"10.0.0.3", "node-c", {"/dev/sdc"}}}));
}

TEST_F(MembershipTest, DeletingKeepsTheOtherMembersInOrder) {
  ASSERT_TRUE(cluster::Run(flagsOf({"-del-nodes", "-destroy", "-nodes=10.0.0.1:/dev/sdx"}), environment()));
  EXPECT_THAT(calls_, ElementsAre("delete 10.0.0.1", "destroy"));
  EXPECT_EQ(savedNodes(), (std::vector<config::Node>{{"10.0.0.2", "node-b", {"/dev/sdb"}}}));
}

TEST_F(MembershipTest, FailuresLeaveTheConfigurationAsItWas) {
  const std::vector<config::Node> before = savedNodes();
  const std::vector<std::tuple<std::vector<std::string>, std::string, std::string>> cases = {
      {{"-add-nodes", "-del-nodes", "-nodes=10.0.0.3:/dev/sdb"},
       "add",
       R"(failed to add new nodes ["10.0.0.3:/dev/sdb"]: it broke)"},
      {{"-add-nodes", "-nodes=10.0.0.4:/dev/sdb"},
       "",
       R"(failed to connect to "10.0.0.4:22": dial tcp 10.0.0.4:22: connect: connection refused)"},
      {{"-del-nodes", "-destroy", "-nodes=10.0.0.2:/dev/sdb"},
       "delete",
       R"(failed to delete node "10.0.0.2": it broke)"},
      {{"-del-nodes", "-nodes=10.0.0.2"},
       "",
       R"(failed to parse "10.0.0.2": failed to parse "10.0.0.2" to IP:/dev/disk)"},
  };
  for (const auto& [words, failing, message] : cases) {
    calls_.clear();
    auto run = cluster::Run(flagsOf(words), environment(failing));
    ASSERT_FALSE(run) << ::testing::PrintToString(words);
    EXPECT_EQ(run.error().Message(), message);
    EXPECT_EQ(savedNodes(), before);
  }
  EXPECT_THAT(calls_, IsEmpty());
}

TEST_F(MembershipTest, EveryMemberMustBeReachable) {
  network_.RefuseKey("10.0.0.2");
  auto run = cluster::Run(flagsOf({"-del-nodes", "-nodes=10.0.0.2:/dev/sdb"}), environment());
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().Message(),
              ::testing::StartsWith("failed to check cluster: failed to check cluster: [ssh: handshake failed"));
  EXPECT_THAT(calls_, IsEmpty());
}

TEST_F(MembershipTest, CheckNodesConnectsEveryListedNodeAndRecordsItsName) {
  ASSERT_TRUE(cluster::Run(flagsOf({"-check-nodes", "-add-nodes", "-private-key=" + key_path_,
                                    "-nodes=10.0.0.1:/dev/sdb,10.0.0.3:/dev/sdb"}),
                           environment()));
  EXPECT_THAT(network_.Dialled(), ElementsAre("10.0.0.1:22", "10.0.0.3:22"));
  EXPECT_THAT(calls_, IsEmpty());
  EXPECT_EQ(testing::ReadFile(dir_ / "hosts"), "10.0.0.1 node-a\n10.0.0.3 node-c\n");

  network_.RefuseKey("10.0.0.3");
  auto refused =
      cluster::Run(flagsOf({"-check-nodes", "-private-key=" + key_path_, "-nodes=10.0.0.1:/dev/sdb,10.0.0.3:/dev/sdb"}),
                   environment());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(),
              ::testing::StartsWith("failed to check cluster: failed to check cluster: [ssh: handshake failed"));
}

}  // namespace
}  // namespace mivra::cluster
