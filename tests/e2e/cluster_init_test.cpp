// installer cluster -init over three nodes in network namespaces of the test's own, each with a real sshd and a
// mount namespace of its own: the initiator runs inside the first node, over a stand-in container engine; the
// other nodes answer through the stand-ins of tests/tools/cluster-node and run the copied installer themselves.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/exec.h"
#include "support/files.h"
#include "support/missing_peer.h"
#include "support/scratch_dir.h"
#include "support/ssh_node.h"

namespace mivra {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The initiator's container engine (tests/tools/cluster-engine.py) on a unix socket, sharing its swarm's state
// with the nodes' docker stand-ins; stopped when the object goes.
class ClusterEngine {
 public:
  ClusterEngine() : dir_(core::Sprintf("/var/tmp/mivra-swarm-%d", ::getpid())) {
    const char* tools = std::getenv("MIVRA_TEST_TOOLS");
    if (tools == nullptr) {
      why_not_ = "no tools directory: MIVRA_TEST_TOOLS must name tests/tools";
      return;
    }
    fs::create_directories(dir_);
    std::vector<std::string> args = {"/usr/bin/python3", std::string(tools) + "/cluster-engine.py", Socket(), dir_};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    const auto ready = core::Poll(core::Context::Background(), std::chrono::milliseconds(20), std::chrono::seconds(20),
                                  [&] { return fs::exists(Socket()); });
    if (pid_ < 0 || ready != core::PollOutcome::Satisfied) why_not_ = "the stand-in engine did not start";
  }
  ~ClusterEngine() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  ClusterEngine(const ClusterEngine&) = delete;
  ClusterEngine& operator=(const ClusterEngine&) = delete;

  [[nodiscard]] const std::string& WhyNot() const { return why_not_; }
  // The directory of the swarm's state.
  [[nodiscard]] const std::string& State() const { return dir_; }
  // The engine's socket.
  [[nodiscard]] std::string Socket() const { return dir_ + "/engine.sock"; }
  // The addresses of the nodes that joined the swarm, in order.
  [[nodiscard]] std::string Members() const {
    return fs::exists(dir_ + "/members") ? testing::ReadFile(dir_ + "/members") : "";
  }

 private:
  std::string dir_;
  std::string why_not_;
  pid_t pid_ = -1;
};

// The Ceph project's downloads as the nodes fetch them: the release key and the cephadm script (the cephadm
// stand-in of tests/tools/cluster-node), served over HTTP from the test's side of the nodes' links.
class CephDownloads {
 public:
  // Serves on port 8099 of the test's side; the nodes reach it at `address`, an address of that side.
  CephDownloads(const testing::TestSide& side, std::string address) : address_(std::move(address)) {
    const char* tools = std::getenv("MIVRA_TEST_TOOLS");
    if (tools == nullptr) {
      why_not_ = "no tools directory: MIVRA_TEST_TOOLS must name tests/tools";
      return;
    }
    fs::create_directories(dir_ / "keys");
    testing::WriteFile(dir_ / "keys/release.asc",
                       "-----BEGIN PGP PUBLIC KEY BLOCK-----\n-----END PGP PUBLIC KEY BLOCK-----\n");
    fs::copy_file(std::string(tools) + "/cluster-node/cluster-node", dir_ / "cephadm");
    auto digest = core::Local().Exec({"sha256sum", {dir_ / "cephadm"}});
    if (!digest) {
      why_not_ = "sha256sum failed: " + digest.error().Message();
      return;
    }
    sha256_ = digest->substr(0, 64);
    std::vector<std::string> args = {"/usr/sbin/ip", "netns", "exec",   side.Name(), "/usr/bin/python3", "-m",
                                     "http.server",  "8099",  "--bind", "0.0.0.0",   "--directory",      dir_.Path()};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    const auto ready =
        core::Poll(core::Context::Background(), std::chrono::milliseconds(20), std::chrono::seconds(20), [&] {
          auto listed = core::Local().Exec({"ip", {"netns", "exec", side.Name(), "ss", "-Hltn", "sport = :8099"}});
          return listed && !listed->empty();
        });
    if (pid_ < 0 || ready != core::PollOutcome::Satisfied) why_not_ = "the download server did not start";
  }
  ~CephDownloads() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  CephDownloads(const CephDownloads&) = delete;
  CephDownloads& operator=(const CephDownloads&) = delete;

  [[nodiscard]] const std::string& WhyNot() const { return why_not_; }
  // The settings that point the installer at these downloads.
  [[nodiscard]] std::vector<std::string> Settings() const {
    const std::string base = "http://" + address_ + ":8099";
    return {"MIVRA_CEPHADM_URL=" + base + "/cephadm", "MIVRA_CEPHADM_SHA256=" + sha256_,
            "MIVRA_CEPH_RELEASE_KEY_URL=" + base + "/keys/release.asc",
            "MIVRA_CEPH_MIRROR_REGISTRY=mirror.cluster.test", "MIVRA_CEPH_IMAGE_REGISTRY=quay.cluster.test"};
  }

 private:
  std::string address_;
  testing::ScratchDir dir_;
  std::string sha256_;
  std::string why_not_;
  pid_t pid_ = -1;
};

class ClusterInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MIVRA_REQUIRE_PEER(keys_.WhyNot());
    MIVRA_REQUIRE_PEER(side_.WhyNot());
    MIVRA_REQUIRE_PEER(engine_.WhyNot());
    MIVRA_REQUIRE_PEER(downloads_.WhyNot());
    for (const testing::SshNode* node : {&a_, &b_, &c_, &d_}) MIVRA_REQUIRE_PEER(node->WhyNot());
    // Every node is a Debian 10 server whose disks the Ceph inventory lists.
    for (const testing::SshNode* node : {&a_, &b_, &c_, &d_}) {
      testing::WriteFile(node->Path("/etc/os-release"), "ID=debian\nVERSION_ID=\"10\"\n");
    }
    testing::WriteFile(engine_.State() + "/inventory.json",
                       R"({"node-a": ["/dev/null"], "node-b": ["/dev/null"], "node-c": ["/dev/zero"], )"
                       R"("node-d": ["/dev/null"]})");
    // The initiator holds a single-server installation: its configuration and the stack's data directories.
    for (const char* directory :
         {"certs", "misc", "redis", "public", "rabbitmq", "influxdb", "iso_images", "postgresql/12/data"}) {
      fs::create_directories(a_.Path(std::string("/usr/local/mivra/") + directory));
    }
    const std::string config = a_.Path("/usr/local/mivra/config/config.yml");
    fs::create_directories(fs::path(config).parent_path());
    testing::WriteFile(config, "app:\n  host: mivra.single.test\n");
  }

  // Runs the installer with `args` inside the initiating node, with its stand-ins first on PATH.
  core::RunOutcome onInitiator(const std::vector<std::string>& args) {
    std::vector<std::string> line = {"env", "PATH=/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                     "MIVRA_NODE_STATE=" + a_.State()};
    std::ranges::copy(environment(), std::back_inserter(line));
    line.push_back(INSTALLER_PATH);
    line.insert(line.end(), args.begin(), args.end());
    const std::vector<std::string> inside = a_.Inside(line);
    return core::Local().Execute(
        core::Context::Background().WithTimeout(std::chrono::minutes(10)), std::monostate{}, {}, core::NoLog(),
        core::Command{inside.front(), std::vector<std::string>(inside.begin() + 1, inside.end())});
  }

  // What every node's programs are given: the engine, the swarm's and Ceph's shared state, the downloads.
  std::vector<std::string> environment() const {
    std::vector<std::string> entries = {"DOCKER_HOST=unix://" + engine_.Socket(),
                                        "MIVRA_SWARM_STATE=" + engine_.State(),
                                        "MIVRA_CLUSTER_STATE=" + engine_.State()};
    std::ranges::copy(downloads_.Settings(), std::back_inserter(entries));
    return entries;
  }

  // The remote commands and stand-in calls the node received, one per line.
  static std::string calls(const testing::SshNode& node) {
    return fs::exists(node.State() + "/calls") ? testing::ReadFile(node.State() + "/calls") : "";
  }

  testing::SshKeys keys_;
  testing::TestSide side_;
  ClusterEngine engine_;
  CephDownloads downloads_{side_, "198.18.41.1"};
  testing::SshNode a_{keys_, side_, "node-a", 41, environment()};
  testing::SshNode b_{keys_, side_, "node-b", 42, environment()};
  testing::SshNode c_{keys_, side_, "node-c", 43, environment()};
  testing::SshNode d_{keys_, side_, "node-d", 44, environment()};
};

TEST_F(ClusterInitTest, InitSavesTheClusterOnEveryNodeThenMembersComeAndGo) {
  const std::string nodes = a_.IP() + ":/dev/null," + b_.IP() + ":/dev/null," + c_.IP() + ":/dev/zero";
  const core::RunOutcome run =
      onInitiator({"cluster", "-init", a_.IP(), "-nodes", nodes, "-virtual-ip", "198.18.99.1", "-application-hostname",
                   "mivra.cluster.test", "-private-key", keys_.ClientKeyFile()});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("The cluster has been initiated successfully"));
  EXPECT_THAT(run.output, HasSubstr("mivra.cluster.test"));

  for (const testing::SshNode* node : {&a_, &b_, &c_}) {
    const std::string saved = testing::ReadFile(node->Path("/usr/local/mivra/config/config.yml"));
    EXPECT_THAT(saved, HasSubstr("  real_ip: \"" + node->IP() + "\"\n")) << node->IP();
    EXPECT_THAT(saved, HasSubstr("  host: \"mivra.cluster.test\"\n")) << node->IP();
    EXPECT_THAT(saved, HasSubstr("  stack_service_api_deploy_replicas: 3\n")) << node->IP();
    for (const testing::SshNode* member : {&a_, &b_, &c_}) {
      EXPECT_THAT(saved, HasSubstr("- ip: \"" + member->IP() + "\"\n")) << node->IP();
    }
    for (const char* name : {"node-a", "node-b", "node-c"}) {
      EXPECT_THAT(saved, HasSubstr(core::Sprintf("hostname: \"%s\"\n", name))) << node->IP();
    }
  }
  for (const testing::SshNode* node : {&b_, &c_}) {
    EXPECT_THAT(calls(*node),
                HasSubstr("docker swarm join --token SWMTKN-1-clustertestmanagertoken " + a_.IP() + ":2377"));
  }
  EXPECT_EQ(engine_.Members(), b_.IP() + "\n" + c_.IP() + "\n");

  const std::string config_path = "/usr/local/mivra/config/config.yml";
  const core::RunOutcome added = onInitiator({"cluster", "-add-nodes", "-nodes", d_.IP() + ":/dev/null"});
  ASSERT_EQ(added.status, 0) << added.output;
  EXPECT_THAT(testing::ReadFile(a_.Path(config_path)), HasSubstr("- ip: \"" + d_.IP() + "\"\n"));
  EXPECT_THAT(testing::ReadFile(d_.Path(config_path)), HasSubstr("  real_ip: \"" + d_.IP() + "\"\n"));
  EXPECT_EQ(engine_.Members(), b_.IP() + "\n" + c_.IP() + "\n" + d_.IP() + "\n");

  const core::RunOutcome deleted = onInitiator({"cluster", "-del-nodes", "-nodes", d_.IP() + ":/dev/null"});
  ASSERT_EQ(deleted.status, 0) << deleted.output;
  EXPECT_THAT(testing::ReadFile(a_.Path(config_path)), Not(HasSubstr(d_.IP())));
  EXPECT_EQ(engine_.Members(), b_.IP() + "\n" + c_.IP() + "\n");
  EXPECT_THAT(calls(d_), ::testing::EndsWith("docker swarm leave --force\n"));

  const core::RunOutcome destroyed = onInitiator({"cluster", "-destroy"});
  ASSERT_EQ(destroyed.status, 0) << destroyed.output;
  EXPECT_FALSE(fs::exists(engine_.State() + "/manager"));
  EXPECT_EQ(engine_.Members(), "");
}

}  // namespace
}  // namespace mivra
