// Storage initialisation and a joining node's /etc/ceph, over scripted ceph answers and a fake node.
#include "cluster/storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/scratch_dir.h"
#include "unit/cluster/fake_nodes.h"
#include "unit/cluster/fake_runner.h"
#include "unit/cluster/scoped_env.h"

namespace mivra::cluster {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Answers are scripted by the full command line, so this text has to match what the storage code
// runs, character for character.
constexpr std::string_view kStatusLine = "ceph -f json -s";

// A storage host over the fake runner with its /etc/ceph and fstab in a scratch directory, and one
// connected fake node.
class StorageTest : public ::testing::Test {
 protected:
  // The host keeps a plain pointer to runner_, which is valid because both are members of the same
  // fixture. Paths are redirected before any test body runs, so the machine's own /etc/ceph and
  // fstab are not the ones used.
  StorageTest() {
    host_.runner = &runner_;
    host_.ceph_dir = scratch_ / "etc-ceph";
    host_.fstab = scratch_ / "fstab";
    // With 1 ms between polls and a 50 ms inventory limit, a test that has to wait or time out
    // still ends quickly.
    host_.waits = {.inventory_interval = std::chrono::milliseconds(1),
                   .inventory_limit = std::chrono::milliseconds(50),
                   .devices_interval = std::chrono::milliseconds(1),
                   .status_interval = std::chrono::milliseconds(1),
                   .unmount_interval = std::chrono::milliseconds(1),
                   .mount_interval = std::chrono::milliseconds(1)};
    std::filesystem::create_directories(host_.ceph_dir);
    // The node shares ownership of shell_, so a test can read through shell_ what the code sent
    // through the node.
    node_ = Node{"10.0.0.2", "node-b", {"/dev/sdb"}, shell_};
  }

  testing::ScratchDir scratch_;
  testing::FakeRunner runner_;
  StorageHost host_;
  std::shared_ptr<testing::FakeShell> shell_ =
      std::make_shared<testing::FakeShell>("node-b", std::vector<std::string>{});
  Node node_;
};

TEST_F(StorageTest, CephConfNamesTheNodesOwnMonitor) {
  runner_.On(std::string(kStatusLine), {{R"({"fsid":"8f2e-11","health":{"status":"HEALTH_OK"}})"}});
  // The configuration is first written to a local temporary file. Pointing TMPDIR at the scratch
  // directory makes that path predictable for the local_path check below.
  testing::ScopedEnv temporary("TMPDIR", scratch_.Path());
  auto copied = copyCephConf(node_, host_);
  ASSERT_TRUE(copied) << copied.error().Message();
  const std::vector<testing::FakeCopy> copies = shell_->Copies();
  // Calling front() on an empty vector is undefined, so the count must be established first.
  ASSERT_EQ(copies.size(), 1U);
  const testing::FakeCopy& copy = copies.front();
  EXPECT_EQ(copy.local_path, scratch_ / "ceph.conf");
  EXPECT_EQ(copy.remote_path, host_.ceph_dir + "/ceph.conf");
  EXPECT_EQ(copy.mode, "0600");
  // The fsid comes from the scripted status, while both monitor addresses come from the joining
  // node's IP, 10.0.0.2.
  EXPECT_EQ(copy.content,
            "[global]\n        fsid = 8f2e-11\n        mon_host = [v2:10.0.0.2:3300/0,v1:10.0.0.2:6789/0]\n");
}

TEST_F(StorageTest, CephConfNeedsAnFsid) {
  runner_.On(std::string(kStatusLine), {{R"({"health":{"status":"HEALTH_OK"}})"}});
  auto copied = copyCephConf(node_, host_);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().Message(), "ceph status returns empty fsid field");
  // The fsid is checked before anything is sent, so a failed call leaves the node untouched.
  EXPECT_TRUE(shell_->Copies().empty());
}

TEST_F(StorageTest, CephDirCopiesEveryFileInLexicalOrderWithItsMode) {
  // The file created first, rbdmap, is expected last below: the order follows the sorted paths,
  // not creation or directory order.
  testing::WriteFile(host_.ceph_dir + "/rbdmap", "map");
  testing::WriteFile(host_.ceph_dir + "/ceph.pub", "pub");
  std::filesystem::create_directory(host_.ceph_dir + "/keys");
  testing::WriteFile(host_.ceph_dir + "/keys/admin", "key");
  std::filesystem::permissions(host_.ceph_dir + "/ceph.pub", std::filesystem::perms(0600));
  std::filesystem::permissions(host_.ceph_dir + "/rbdmap", std::filesystem::perms(0644));
  // The leading 4 is the set-user-ID bit. It must arrive as "4750", so the copy may not cut the
  // mode down to the nine rwx bits.
  std::filesystem::permissions(host_.ceph_dir + "/keys/admin", std::filesystem::perms(04750));

  ASSERT_TRUE(copyCephDir(node_, host_));
  // Exactly one remote command is expected, and it comes from the top directory; the files
  // themselves travel as copies.
  EXPECT_THAT(shell_->Commands(), ElementsAre("mkdir -p " + host_.ceph_dir));
  std::vector<std::string> copies;
  for (const testing::FakeCopy& copy : shell_->Copies()) {
    EXPECT_EQ(copy.local_path, copy.remote_path);
    // Cutting off the scratch prefix leaves a stable text, for example "/keys/admin 4750".
    copies.push_back(copy.local_path.substr(host_.ceph_dir.size()) + " " + copy.mode);
  }
  EXPECT_THAT(copies, ElementsAre("/ceph.pub 0600", "/keys/admin 4750", "/rbdmap 0644"));
}

TEST_F(StorageTest, InitStorageCarriesOldContentOverExceptIsoImagesAndInfluxDb) {
  // Ceph already lists node-b under the same name and address, which is why no "host add" command
  // may appear later.
  runner_.On("ceph orch host ls -f json", {{R"([{"hostname":"node-b","addr":"10.0.0.2"}])"}});
  runner_.On("ceph orch device ls -f json --refresh",
             {{R"([{"addr":"10.0.0.2","name":"node-b","devices":[{"available":true,"path":"/dev/sdb"}]}])"}});
  // The status names an active file system rank that starts with the volume name, so waiting for
  // the volume can end at the first answer.
  runner_.On(std::string(kStatusLine), {{R"({"fsid":"f","health":{"status":"HEALTH_OK"},"fsmap":{"by_rank":[
                  {"name":"abcdefgh.node-b.x","status":"up:active"}]}})"}});
  runner_.On("ceph fs volume ls", {{R"([{"name":"abcdefgh"}])"}});
  runner_.On("ceph fs authorize abcdefgh client.username / rw", {{"[client.username]\n\tkey = AQB==\n"}});
  runner_.On("ceph auth get-key client.username", {{"AQB=="}});
  // Each directory gets one file whose content is the storage's own name, so a later read shows
  // which directory it came from.
  std::map<std::string, std::string> directories;
  for (const std::string storage : {"misc", "iso_images", "influxdb"}) {
    directories[storage] = scratch_ / storage;
    std::filesystem::create_directory(directories[storage]);
    testing::WriteFile(directories[storage] + "/old", storage);
  }

  auto initialised = cephInitStorage("10.0.0.1", "abcdefgh", directories, {node_}, host_);
  ASSERT_TRUE(initialised) << initialised.error().Message();
  EXPECT_EQ(testing::ReadFile(directories["misc"] + "/old"), "misc");
  EXPECT_FALSE(std::filesystem::exists(directories["iso_images"] + "/old"));
  EXPECT_FALSE(std::filesystem::exists(directories["influxdb"] + "/old"));
  // The InfluxDB data is not lost: it stays in a sibling directory with an underscore added to the
  // name.
  EXPECT_EQ(testing::ReadFile(directories["influxdb"] + "_/old"), "influxdb");
  // The secret file holds the bare key, while the keyring holds the whole answer of the authorize
  // command, section header included.
  EXPECT_EQ(testing::ReadFile(cephSecretPath(host_)), "AQB==");
  EXPECT_EQ(testing::ReadFile(cephKeyringPath(host_)), "[client.username]\n\tkey = AQB==\n");
  EXPECT_EQ(std::filesystem::status(cephSecretPath(host_)).permissions(), std::filesystem::perms(0600));
  const auto lines = runner_.Lines();
  EXPECT_EQ(std::ranges::count(lines, "ceph orch host add node-b 10.0.0.2"), 0) << "already a Ceph host";
  for (const auto& [storage, directory] : directories) {
    // The count must be exactly one, so both a forgotten subvolume and a repeated creation fail.
    EXPECT_EQ(std::ranges::count(lines, "ceph fs subvolume create abcdefgh " + storage), 1) << storage;
  }
  // The spaces on both sides make this match whole fstab fields: the mount point followed by the
  // type ceph.
  EXPECT_THAT(testing::ReadFile(host_.fstab), HasSubstr(" " + directories["misc"] + " ceph "));
}

TEST_F(StorageTest, JoinCephNamesTheNodeThatFailed) {
  // The address is the node's own but the hostname differs, so this is a conflict and not the
  // harmless case of a host that was added before.
  runner_.On("ceph orch host ls -f json", {{R"([{"hostname":"other","addr":"10.0.0.2"}])"}});
  auto joined = joinCeph(node_, host_);
  ASSERT_FALSE(joined);
  EXPECT_THAT(joined.error().Message(),
              HasSubstr(R"(failed to add CEPH host "10.0.0.2": CEPH already has a host with the same addr)"));
}

}  // namespace
}  // namespace mivra::cluster
