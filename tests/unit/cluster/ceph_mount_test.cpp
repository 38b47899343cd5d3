// Mounting subvolumes, the fstab lines and the unmount and mount waits, over scripted commands.
#include "cluster/ceph_mount.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/scratch_dir.h"
#include "unit/cluster/fake_runner.h"

namespace mivra::cluster {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The fake looks up its answers by the whole command line, so this text must match the command
// exactly.
constexpr std::string_view kGetPath = "ceph fs subvolume getpath abcdefgh misc";
// DIR marks the place of the mount directory, a scratch path that is known only at run time;
// mountLine() fills it in.
constexpr std::string_view kMount =
    "mount -t ceph 10.0.0.1:6789:/volumes/_nogroup/misc/x DIR -o "
    "name=username,fs=abcdefgh,secretfile=/etc/ceph/ceph.client.username.secret";

// A storage host over the fake whose fstab and storage directory live in a scratch directory.
class CephMountTest : public ::testing::Test {
 protected:
  CephMountTest() {
    host_.runner = &runner_;
    host_.fstab = scratch_ / "fstab";
    // One millisecond keeps the tests that retry from slowing the suite.
    host_.waits.unmount_interval = std::chrono::milliseconds(1);
    host_.waits.mount_interval = std::chrono::milliseconds(1);
    // The newlines around the path have to be trimmed, because the expected mount line contains
    // the bare path. This single answer serves repeated calls, and commands without a script, such
    // as the mount itself, succeed.
    runner_.On(std::string(kGetPath), {{"\n/volumes/_nogroup/misc/x\n"}});
  }

  // The mount command line for the directory.
  std::string mountLine() const {
    // Replaces the first DIR found, so no earlier part of the constant may contain those three
    // letters.
    std::string line(kMount);
    return line.replace(line.find("DIR"), 3, directory_);
  }

  testing::ScratchDir scratch_;
  testing::FakeRunner runner_;
  StorageHost host_;
  // Initialised from scratch_, which therefore has to be declared before it.
  std::string directory_ = scratch_ / "misc";
};

TEST_F(CephMountTest, MountsThroughTheMonitorAndRecordsOneFstabLine) {
  // The last line deliberately has no newline: the new entry must supply one first, or it would be
  // joined to the existing line.
  testing::WriteFile(host_.fstab, "UUID=1 / ext4 defaults 0 1");
  ASSERT_TRUE(mount("abcdefgh", "misc", "10.0.0.1", directory_, host_));
  ASSERT_TRUE(mount("abcdefgh", "misc", "10.0.0.1", directory_, host_));
  // The second call runs both commands again; only the fstab entry is kept from being written
  // twice.
  EXPECT_THAT(runner_.Lines(), ElementsAre(kGetPath, mountLine(), kGetPath, mountLine()));
  // _netdev marks the entry as needing the network, so that it is not mounted at boot before the
  // network is up.
  EXPECT_EQ(testing::ReadFile(host_.fstab),
            "UUID=1 / ext4 defaults 0 1\n10.0.0.1:6789:/volumes/_nogroup/misc/x " + directory_ +
                " ceph name=username,fs=abcdefgh,secretfile=/etc/ceph/ceph.client.username.secret,noatime,_netdev 0 "
                "2\n");
}

TEST_F(CephMountTest, FstabIsCreatedWhenMissing) {
  ASSERT_TRUE(writeToFstab("src", "/dst", "opts", host_));
  EXPECT_EQ(testing::ReadFile(host_.fstab), "src /dst ceph opts,noatime,_netdev 0 2\n");
}

TEST_F(CephMountTest, MountRefusesEmptyArguments) {
  auto mounted = mount("abcdefgh", "", "10.0.0.1", directory_, host_);
  ASSERT_FALSE(mounted);
  // The message lists all four arguments, which lets the reader see which one is empty, here the
  // subvolume.
  EXPECT_EQ(mounted.error().Message(), R"(one of arguments is empty: storageName: "abcdefgh" subvolumeName: "" ip: )"
                                       R"("10.0.0.1" dst: ")" +
                                           directory_ + R"(")");
  EXPECT_THAT(runner_.Lines(), IsEmpty());
}

TEST_F(CephMountTest, UnmountAcceptsADirectoryThatIsNotMounted) {
  struct Case {
    std::string answer;
    bool ok;
  };
  // The fake returns status 32 in all three cases, so the text alone decides whether the failure
  // counts as already unmounted.
  const Case cases[] = {{"umount: /x: not mounted.", true},
                        {"umount: /x: no mount point specified.", true},
                        {"umount: /x: target is busy.", false}};
  for (const Case& c : cases) {
    runner_.On("umount -f /x", {{c.answer, 32}});
    EXPECT_EQ(unmount("/x", host_).has_value(), c.ok) << c.answer;
  }
  EXPECT_EQ(unmount("", host_).error().Message(), "arguments is empty");
}

TEST_F(CephMountTest, WaitMountEndsOnABusyDirectoryAndRetriesTimedOutTries) {
  // A busy directory is taken as already mounted, so the wait succeeds after a single mount
  // command.
  runner_.On(mountLine(), {{"mount error 16 = Device or resource busy", 16}});
  ASSERT_TRUE(waitMount(std::chrono::seconds(60), "abcdefgh", "misc", "10.0.0.1", directory_, host_));
  EXPECT_THAT(runner_.Lines(), ElementsAre(kGetPath, mountLine()));

  // Each stage gets its own runner, so its recorded lines start empty. The host keeps only a
  // pointer to it.
  testing::FakeRunner slow;
  host_.runner = &slow;
  // This failure does not mention a timeout, so it is returned at once despite the limit of 60
  // seconds.
  slow.On(std::string(kGetPath), {{"", 1}});
  auto failed = waitMount(std::chrono::seconds(60), "abcdefgh", "misc", "10.0.0.1", directory_, host_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(slow.Lines().size(), 1U) << "any other failure ends the wait";

  testing::FakeRunner flaky;
  host_.runner = &flaky;
  // The first try times out and the second finds the path. The retry starts over from the path
  // lookup, which gives two lookups but one mount.
  flaky.On(std::string(kGetPath), {{"timed out", 1}, {"/volumes/_nogroup/misc/x"}});
  ASSERT_TRUE(waitMount(std::chrono::seconds(60), "abcdefgh", "misc", "10.0.0.1", directory_, host_));
  EXPECT_THAT(flaky.Lines(), ElementsAre(kGetPath, kGetPath, mountLine()));
}

TEST_F(CephMountTest, MountStorageMovesOldContentAsideOnce) {
  const std::string old_directory = directory_ + "_";
  std::filesystem::create_directory(directory_);
  testing::WriteFile(directory_ + "/first", "1");
  // The fake mount changes nothing on disk, so the effect of the move stays visible: "first" is
  // now in the old directory, and an empty directory has taken its place.
  ASSERT_TRUE(mountStorage("abcdefgh", "misc", "10.0.0.1", directory_, old_directory, host_));
  EXPECT_EQ(testing::ReadFile(old_directory + "/first"), "1");
  EXPECT_TRUE(std::filesystem::is_directory(directory_));
  // Unmounting comes first, so that the move deals with the local directory and not with a volume
  // still mounted on it.
  EXPECT_EQ(runner_.Lines().front(), "umount -f " + directory_);

  // With the directory gone and the old copy already present, a second run has to create the
  // directory again and leave the saved content alone.
  std::filesystem::remove_all(directory_);
  ASSERT_TRUE(mountStorage("abcdefgh", "misc", "10.0.0.1", directory_, old_directory, host_));
  EXPECT_EQ(testing::ReadFile(old_directory + "/first"), "1");
  EXPECT_TRUE(std::filesystem::is_empty(directory_));
}

}  // namespace
}  // namespace mivra::cluster
