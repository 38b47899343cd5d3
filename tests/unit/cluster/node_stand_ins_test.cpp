// The node-side stand-ins of the cluster tests (tests/tools/cluster-node) driven by the real storage and
// virtual IP code: their states follow what the code waits for, and a second run finds everything done.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "cluster/storage.h"
#include "cluster/virtual_ip.h"
#include "support/files.h"
#include "support/missing_peer.h"
#include "support/scratch_dir.h"
#include "unit/cluster/scoped_env.h"

namespace mivra::cluster {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The stand-ins' directory, or empty when the test tools cannot be found.
std::string standInDirectory() {
  // An unset variable and a program that cannot be executed both give an empty string, so the
  // caller has one condition to test.
  const char* tools = std::getenv("MIVRA_TEST_TOOLS");
  if (tools == nullptr) return "";
  const std::string directory = std::string(tools) + "/cluster-node";
  return ::access((directory + "/cluster-node").c_str(), X_OK) == 0 ? directory : "";
}

// One node "node-a" at 10.0.0.1 with the disk /dev/sdb, its programs the stand-ins, its state, /etc/ceph
// and fstab in a scratch directory.
class NodeStandInsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string stand_ins = standInDirectory();
    // Has to precede the PATH change: an empty directory there would put an empty entry first,
    // which means the current directory.
    MIVRA_REQUIRE_PEER(std::string(stand_ins.empty() ? "MIVRA_TEST_TOOLS must name tests/tools" : ""));
    MIVRA_REQUIRE_PEER(std::string(::access("/usr/bin/python3", X_OK) != 0 ? "python3 is not installed" : ""));
    // Placed in front of the old PATH, so these programs are found before real ones of the same
    // name, while everything else still resolves.
    path_.emplace("PATH", stand_ins + ":" + std::getenv("PATH"));
    node_state_.emplace("MIVRA_NODE_STATE", scratch_ / "node");
    hostname_.emplace("MIVRA_NODE_HOSTNAME", "node-a");
    // The programs learn the Ceph directory from the environment and the tested code from
    // host_.ceph_dir. Both must name the same place, since they exchange files there.
    ceph_dir_.emplace("MIVRA_CEPH_DIR", scratch_ / "etc-ceph");
    std::filesystem::create_directories(scratch_ / "node");
    testing::WriteFile(scratch_ / "node/inventory.json", R"({"node-a": ["/dev/sdb"]})");
    host_.ceph_dir = scratch_ / "etc-ceph";
    host_.fstab = scratch_ / "fstab";
    // Polling every 10 milliseconds keeps the waits short, while the 30 second limit leaves slow
    // machines enough time.
    const std::chrono::milliseconds beat(10);
    host_.waits = {.inventory_interval = beat,
                   .inventory_limit = std::chrono::seconds(30),
                   .devices_interval = beat,
                   .status_interval = beat,
                   .unmount_interval = beat,
                   .mount_interval = beat};
  }

  // The node's calls of `program`, each as its argument line.
  std::vector<std::string> calls(const std::string& program) const {
    std::vector<std::string> lines;
    std::ifstream file(scratch_ / "node/calls.jsonl");
    for (std::string line; std::getline(file, line);) {
      const auto call = nlohmann::json::parse(line);
      if (call["program"] != program) continue;
      std::string words;
      for (const auto& arg : call["args"]) words += (words.empty() ? "" : " ") + arg.get<std::string>();
      lines.push_back(words);
    }
    return lines;
  }

  // One of the node's state files.
  nlohmann::json state(const std::string& name) const {
    return nlohmann::json::parse(testing::ReadFile(scratch_ / ("node/" + name)));
  }

  testing::ScratchDir scratch_;
  // Optional because the variables are set in SetUp, after the checks, and not when the fixture is
  // constructed.
  std::optional<testing::ScopedEnv> path_, node_state_, hostname_, ceph_dir_;
  StorageHost host_;
  // The connection is null: the node is the local machine.
  Node node_{"10.0.0.1", "node-a", {"/dev/sdb"}, nullptr};
};

TEST_F(NodeStandInsTest, StorageComesUpOnceAndARerunFindsItDone) {
  std::map<std::string, std::string> directories;
  // Each directory gets a file before it is mounted over, to show what becomes of existing
  // content.
  for (const std::string storage : {"misc", "iso_images"}) {
    directories[storage] = scratch_ / storage;
    std::filesystem::create_directory(directories[storage]);
    testing::WriteFile(directories[storage] + "/kept", storage);
  }
  ASSERT_TRUE(cephInitCluster("10.0.0.1", host_));
  // The second call must find the cluster present: the cephadm record below still holds a single
  // cleanup and a single bootstrap.
  ASSERT_TRUE(cephInitCluster("10.0.0.1", host_));
  auto initialised = cephInitStorage("10.0.0.1", "abcdefgh", directories, {node_}, host_);
  ASSERT_TRUE(initialised) << initialised.error().Message();

  EXPECT_THAT(calls("cephadm"), ElementsAre("rm-cluster --fsid * --force",
                                            "bootstrap --skip-monitoring-stack --skip-dashboard --allow-overwrite "
                                            "--mon-ip 10.0.0.1"));
  EXPECT_THAT(calls("ceph"), ::testing::Contains("orch daemon add osd node-a:/dev/sdb"));
  EXPECT_EQ(state("mounts.json").size(), 2U);
  // The two storages are treated differently: the file in misc is still there after mounting, the
  // one in iso_images is gone.
  EXPECT_EQ(testing::ReadFile(directories["misc"] + "/kept"), "misc");
  EXPECT_FALSE(std::filesystem::exists(directories["iso_images"] + "/kept"));

  // Marks where the first run's calls end, so that only those of the second run are examined.
  const std::size_t ceph_calls = calls("ceph").size();
  auto again = cephInitStorage("10.0.0.1", "abcdefgh", directories, {node_}, host_);
  ASSERT_TRUE(again) << again.error().Message();
  const std::vector<std::string> ceph_after = calls("ceph");
  std::vector<std::string> changes;
  for (const std::string& call :
       std::vector(ceph_after.begin() + static_cast<std::ptrdiff_t>(ceph_calls), ceph_after.end())) {
    // Only calls that change something are collected; a second run may still query the cluster as
    // often as it needs.
    if (call.starts_with("orch host add") || call.starts_with("orch device zap") || call.starts_with("orch daemon") ||
        call.starts_with("fs volume create")) {
      changes.push_back(call);
    }
  }
  EXPECT_THAT(changes, ::testing::IsEmpty()) << "the host, its OSD and the file system exist already";
  const std::string fstab = testing::ReadFile(host_.fstab);
  // One line for each of the two storages, so the second run added no duplicates.
  EXPECT_EQ(std::ranges::count(fstab, '\n'), 2) << fstab;
  EXPECT_THAT(fstab, HasSubstr(" " + directories["misc"] + " ceph name=username,fs=abcdefgh,secretfile=" +
                               cephSecretPath(host_) + ",noatime,_netdev 0 2\n"));
}

// Only the final state is compared, so the second run may repeat commands as long as the table
// does not grow.
TEST_F(NodeStandInsTest, VirtualIPTableIsTheSameAfterASecondRun) {
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(ipvsadmSet(core::Local(), "10.0.0.100", "10.0.0.1", {"443", "5671"})) << "run " << run;
  }
  EXPECT_EQ(state("addresses.json"), nlohmann::json::array({"10.0.0.100"}));
  // Each port is its own virtual service, forwarding to the same port on the real IP with
  // masquerading and round-robin scheduling. A repeated run must not list a real server twice.
  EXPECT_EQ(state("ipvs.json"), nlohmann::json::parse(R"({
      "tcp 10.0.0.100:443": {"real": ["10.0.0.1:443 masq"], "scheduler": "rr"},
      "tcp 10.0.0.100:5671": {"real": ["10.0.0.1:5671 masq"], "scheduler": "rr"}})"));
}

}  // namespace
}  // namespace mivra::cluster
