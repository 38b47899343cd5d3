/*
 * Checks rotation, backup and database restore on real directory trees, each test building its own
 * under a scratch directory and then reading names, contents and links back. BackupOf is given the
 * moment as an argument, so the timestamped names can be predicted and two backups can be made to
 * collide or to sort one after the other. RestoreDatabaseTest builds on the BackupTest fixture,
 * whose configuration points into the scratch directory, and adds a current database directory and
 * an older copy of it.
 */
#include "update/backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/missing_peer.h"
#include "support/mount_namespace.h"
#include "support/scratch_dir.h"

namespace mivra::update {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// The names in `dir`, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Writes `content` to `path`, creating its parents.
void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream closes at the end of the statement, so the content is in the file before
  // the next call reads it. An existing file is truncated, which the tests that rewrite config.yml
  // rely on.
  std::ofstream(path) << content;
}

// The whole file at `path`.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(BackupRotationTest, KeepsTheLastInByteOrder) {
  struct Case {
    std::vector<std::string> present;
    // How many versions may stay. A negative number keeps them all, zero removes them all, and a
    // number at or above the count of versions removes nothing.
    std::int64_t keep;
    std::vector<std::string> left;
  };
  // Byte order is not version order: "1.10.0" and "1.9.0" first differ at their third character,
  // where '1' sorts before '9', so with one to keep it is 1.9.0 that stays and 1.10.0 that goes.
  const Case cases[] = {
      {{"1.1.1", "1.1.2", "1.1.3"}, 2, {"1.1.2", "1.1.3"}},
      {{"1.1.1", "1.1.2", "1.1.3"}, 0, {}},
      {{"1.1.1", "1.1.2", "1.1.3"}, -1, {"1.1.1", "1.1.2", "1.1.3"}},
      {{"1.1.1", "1.1.2"}, 5, {"1.1.1", "1.1.2"}},
      {{"1.1.1", "1.1.2"}, 2, {"1.1.1", "1.1.2"}},
      {{"1.10.0", "1.9.0"}, 1, {"1.9.0"}},
  };
  for (const Case& c : cases) {
    const testing::ScratchDir scratch;
    for (const std::string& version : c.present) WriteFile(scratch / (version + "/2026-01-01T00:00:00Z/bin/x"), "x");
    EXPECT_TRUE(BackupRotation(scratch.Path(), c.keep).has_value()) << c.keep;
    EXPECT_THAT(Names(scratch.Path()), ElementsAreArray(c.left)) << c.keep;
  }
}

TEST(BackupRotationTest, RemovesEachLatestLinkBeforeTheBackupItNames) {
  // The order of the removals, as inotify reports them: a rotation stopped half-way must never leave a
  // `latest` that names a backup partly removed.
  for (const std::int64_t keep : {0, 1}) {
    const testing::ScratchDir scratch;
    const std::string version = scratch / "1.1.1";
    const std::string backup = version + "/2026-01-01T00:00:00Z";
    WriteFile(backup + "/bin/x", "x");
    fs::create_symlink(backup, version + "/latest");
    // Keeping 0 removes both versions and keeping 1 removes only 1.1.1. The watches see nothing of
    // 1.1.2, so the expected events are the same for both.
    WriteFile(scratch / "1.1.2/2026-01-02T00:00:00Z/bin/x", "x");
    // Non-blocking, so that the read loop below ends once the queue is drained instead of waiting
    // for another event.
    const int events = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(events, 0);
    const int version_watch = ::inotify_add_watch(events, version.c_str(), IN_DELETE);
    // A watch covers only the direct entries of its directory: the first reports `latest` and the
    // timestamped directory, this one the file in bin. Both feed one queue, which is what makes
    // the order of their events comparable. The removal of bin itself goes unreported, since its
    // parent is not watched.
    ASSERT_GE(::inotify_add_watch(events, (backup + "/bin").c_str(), IN_DELETE), 0);

    ASSERT_TRUE(BackupRotation(scratch.Path(), keep).has_value());

    std::vector<std::string> removed;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t count; (count = ::read(events, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + count;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        // Removing a watched directory also queues an IN_IGNORED event for its watch, which has no
        // name and must not enter the list.
        if ((event->mask & IN_DELETE) != 0)
          removed.push_back((event->wd == version_watch ? "" : "bin/") + std::string(event->name));
        at += sizeof(inotify_event) + event->len;
      }
    }
    ::close(events);
    EXPECT_THAT(removed, ElementsAre("latest", "bin/x", "2026-01-01T00:00:00Z")) << keep;
  }
}

// This matters to a first backup, which rotates before its backup directory exists.
TEST(BackupRotationTest, MissingDirectoryIsNothingToDo) {
  const testing::ScratchDir scratch;
  EXPECT_TRUE(BackupRotation(scratch / "absent", 0).has_value());
  EXPECT_TRUE(BackupRotation(scratch / "absent", 1).has_value());
  EXPECT_FALSE(fs::exists(scratch / "absent"));
}

// An installation in a scratch directory: its application and storage directories, no database
// (a database directory would be frozen through the engine).
class BackupTest : public ::testing::Test {
 protected:
  // Only bin, config, certs and misc come to exist here. The other storage paths are set but
  // absent, and a test creates one when it needs it, as the disk space test does with redis.
  BackupTest() {
    conf_.App.BackupDir = scratch_ / "backup";
    conf_.App.BinDir = scratch_ / "bin";
    conf_.App.ConfigDir = scratch_ / "config";
    conf_.Storage.CertFiles = scratch_ / "certs";
    conf_.Storage.RedisFiles = scratch_ / "redis";
    conf_.Storage.PublicFiles = scratch_ / "public";
    conf_.Storage.RabbitMqFiles = scratch_ / "rabbitmq";
    conf_.Storage.InfluxDbFiles = scratch_ / "influxdb";
    conf_.Storage.PostgreSqlFiles = scratch_ / "postgresql/12/data";
    conf_.Storage.MiscFiles = scratch_ / "misc";
    conf_.UpdateService.BackupRotation.StoreLast = 2;
    WriteFile(conf_.App.BinDir + "/installer", "program");
    WriteFile(conf_.App.ConfigDir + "/config.yml", "config");
    WriteFile(conf_.Storage.CertFiles + "/cert.crt", "cert");
    WriteFile(conf_.Storage.MiscFiles + "/misc", "not backed up");
    // A relative link, to show that a backup copies links as links: the copy must still point to
    // `cert.crt` and not hold a second file.
    fs::create_symlink("cert.crt", conf_.Storage.CertFiles + "/current.crt");
  }

  // The timestamped backups of `version`, `latest` included.
  std::vector<std::string> Backups(const std::string& version) { return Names(conf_.App.BackupDir + "/" + version); }

  testing::ScratchDir scratch_;
  config::Config conf_ = config::GetDefaults();
};

// 04:24:07 on 15 December 2025 in UTC. A zone more than 4 hours 24 minutes behind still has the
// 14th, hence `1[45]` in the pattern; the seconds stay 07 where the offset is a whole number of
// minutes.
constexpr std::time_t kMoment = 1765772647;
constexpr std::string_view kStamp = R"(2025-12-1[45]T[0-9]{2}:[0-9]{2}:07(Z|[+-][0-9]{2}:[0-9]{2}))";

TEST_F(BackupTest, RotatesThenCopiesTheSourcesAndLinksLatest) {
  for (const char* old : {"1.1.1", "1.1.2", "1.1.3"}) WriteFile(conf_.App.BackupDir + "/" + old + "/t/bin/x", "x");

  ASSERT_TRUE(BackupOf(conf_, "1.1.4", kMoment).has_value());

  // Rotation runs before the new version has a directory: StoreLast is 2, so of the three old
  // versions 1.1.2 and 1.1.3 stay, and 1.1.4 comes on top as a third. Rotating afterwards would
  // have left only 1.1.3 and 1.1.4.
  EXPECT_THAT(Names(conf_.App.BackupDir), ElementsAre("1.1.2", "1.1.3", "1.1.4"));
  const std::vector<std::string> backups = Backups("1.1.4");
  ASSERT_EQ(backups.size(), 2U);
  EXPECT_THAT(backups[0], MatchesRegex(std::string(kStamp)));
  EXPECT_EQ(backups[1], "latest");
  const std::string backup = conf_.App.BackupDir + "/1.1.4/" + backups[0];
  EXPECT_EQ(fs::read_symlink(conf_.App.BackupDir + "/1.1.4/latest"), backup);
  // misc exists but is no source of a backup, and the storage directories that were never created
  // are passed over without an error.
  EXPECT_THAT(Names(backup), ElementsAre("bin", "certs", "config"));
  EXPECT_EQ(ReadText(backup + "/bin/installer"), "program");
  EXPECT_EQ(ReadText(backup + "/config/config.yml"), "config");
  EXPECT_EQ(fs::read_symlink(backup + "/certs/current.crt"), "cert.crt");
  struct stat info {};
  ASSERT_EQ(::stat(backup.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0750U & ~0022U);
}

TEST_F(BackupTest, TwoBackupsOfOneVersionKeepBothAndLinkTheSecondOverAnInterruptedLink) {
  ASSERT_TRUE(BackupOf(conf_, "1.1.4", kMoment).has_value());
  WriteFile(conf_.App.ConfigDir + "/config.yml", "changed");
  // What a backup stopped between making its new link and renaming it over `latest` leaves behind.
  fs::create_symlink("nowhere", conf_.App.BackupDir + "/1.1.4/latest.new");
  ASSERT_TRUE(BackupOf(conf_, "1.1.4", kMoment + 60).has_value());

  const std::vector<std::string> backups = Backups("1.1.4");
  // Two timestamps and `latest`: the leftover latest.new is gone, so it neither blocked the second
  // backup nor outlived it.
  ASSERT_EQ(backups.size(), 3U);
  EXPECT_EQ(backups[2], "latest");
  EXPECT_EQ(fs::read_symlink(conf_.App.BackupDir + "/1.1.4/latest"), conf_.App.BackupDir + "/1.1.4/" + backups[1]);
  EXPECT_EQ(ReadText(conf_.App.BackupDir + "/1.1.4/" + backups[0] + "/config/config.yml"), "config");
  EXPECT_EQ(ReadText(conf_.App.BackupDir + "/1.1.4/latest/config/config.yml"), "changed");
}

TEST_F(BackupTest, ABackupAtTheMomentOfAnEarlierOneFailsAndLeavesThatOneWhole) {
  ASSERT_TRUE(BackupOf(conf_, "1.1.4", kMoment).has_value());
  const std::string backup = fs::read_symlink(conf_.App.BackupDir + "/1.1.4/latest");
  WriteFile(conf_.App.ConfigDir + "/config.yml", "changed");

  // The same version and moment give the same directory name. The mkdir has to fail on an existing
  // directory, as copying into it would mix the changed config.yml into the earlier backup.
  const auto again = BackupOf(conf_, "1.1.4", kMoment);

  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(),
            "failed to create dir \"" + backup + "\" for backup: mkdir " + backup + ": file exists");
  EXPECT_EQ(fs::read_symlink(conf_.App.BackupDir + "/1.1.4/latest"), backup);
  EXPECT_EQ(ReadText(backup + "/config/config.yml"), "config");
  EXPECT_EQ(fs::read_symlink(backup + "/certs/current.crt"), "cert.crt");
}

TEST_F(BackupTest, StoreLastZeroRemovesEveryEarlierBackup) {
  conf_.UpdateService.BackupRotation.StoreLast = 0;
  ASSERT_TRUE(BackupOf(conf_, "1.1.3", kMoment).has_value());
  ASSERT_TRUE(BackupOf(conf_, "1.1.4", kMoment + 60).has_value());
  EXPECT_THAT(Names(conf_.App.BackupDir), ElementsAre("1.1.4"));
}

TEST_F(BackupTest, NotEnoughSpaceCopiesNothing) {
  fs::create_directories(conf_.App.BackupDir);
  const testing::ScopedTmpfs tmpfs(conf_.App.BackupDir, 1 << 20);
  MIVRA_REQUIRE_PEER(std::string(tmpfs.Mounted() ? "" : "needs root to mount a small tmpfs"));
  // 2 << 20 is 2097152 bytes, twice the size of the tmpfs. The other sources add only a few bytes,
  // so the amount in the message still begins with 2097.
  WriteFile(conf_.Storage.RedisFiles + "/dump.rdb", std::string(2 << 20, 'r'));

  auto backed_up = BackupOf(conf_, "1.1.4", kMoment);

  ASSERT_FALSE(backed_up.has_value());
  EXPECT_THAT(backed_up.error().Message(),
              MatchesRegex(R"(failed to create backup: not enough free disk space [0-9]+ for backup 2097)"
                           R"([0-9]{3} at ")" +
                           conf_.App.BackupDir + "\""));
  // The space check comes after the timestamped directory is made and before the first copy and
  // the link, so an empty directory remains and no `latest` points to it.
  const std::vector<std::string> backups = Backups("1.1.4");
  ASSERT_EQ(backups.size(), 1U);
  EXPECT_THAT(Names(conf_.App.BackupDir + "/1.1.4/" + backups[0]), IsEmpty());
}

// A database directory and the latest backup of version 1.0.0 holding an older copy of it.
class RestoreDatabaseTest : public BackupTest {
 protected:
  RestoreDatabaseTest() {
    WriteFile(backupCopy() + "/PG_VERSION", "12");
    WriteFile(backupCopy() + "/base/1", "old rows");
    WriteFile(data() + "/PG_VERSION", "12");
    WriteFile(data() + "/base/1", "new rows");
    WriteFile(data() + "/base/2", "new table");
    ::chmod(data().c_str(), 0700);
    ::chown(data().c_str(), 999, 999);
  }
  const std::string& data() { return conf_.Storage.PostgreSqlFiles; }
  std::string backupCopy() { return conf_.App.BackupDir + "/1.0.0/latest/data"; }
};

// The current directory ends up under a new name beside the old one, and the backup goes into a
// fresh directory. Copying over the old files would leave base/2, a table the backup does not
// know, among the older rows.
TEST_F(RestoreDatabaseTest, CopiesIntoAnEmptyDirectoryAndKeepsTheCurrentOneAside) {
  ASSERT_TRUE(restoreDatabase(conf_, "1.0.0", kMoment).has_value());

  EXPECT_THAT(Names(data()), ElementsAre("PG_VERSION", "base"));
  EXPECT_THAT(Names(data() + "/base"), ElementsAre("1"));
  EXPECT_EQ(ReadText(data() + "/base/1"), "old rows");
  struct stat info {};
  ASSERT_EQ(::stat(data().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700U);
  // Changing the owner takes root, so for another user the chown in the fixture has no effect and
  // the owner proves nothing.
  if (::geteuid() == 0) {
    EXPECT_EQ(info.st_uid, 999U);
  }

  std::vector<std::string> aside;
  for (const std::string& name : Names(scratch_ / "postgresql/12")) {
    if (name != "data") aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1U);
  EXPECT_THAT(aside[0], MatchesRegex("data\\.before-revert-" + std::string(kStamp)));
  const std::string kept = scratch_ / ("postgresql/12/" + aside[0]);
  EXPECT_EQ(ReadText(kept + "/base/1"), "new rows");
  EXPECT_EQ(ReadText(kept + "/base/2"), "new table");
}

TEST_F(RestoreDatabaseTest, WithoutABackupTheCurrentFilesStay) {
  // No backup of 0.9.0 exists. That counts as success, and the current directory must not be moved
  // aside in that case, or the database would be left without files.
  ASSERT_TRUE(restoreDatabase(conf_, "0.9.0", kMoment).has_value());
  EXPECT_THAT(Names(scratch_ / "postgresql/12"), ElementsAre("data"));
  EXPECT_EQ(ReadText(data() + "/base/2"), "new table");
}

TEST_F(RestoreDatabaseTest, WithoutACurrentDirectoryTheBackupIsCopied) {
  fs::remove_all(data());
  ASSERT_TRUE(restoreDatabase(conf_, "1.0.0", kMoment).has_value());
  EXPECT_THAT(Names(scratch_ / "postgresql/12"), ElementsAre("data"));
  EXPECT_EQ(ReadText(data() + "/base/1"), "old rows");
}

TEST(RevertTest, EmptyVersionFailsAtOnce) {
  auto reverted = Revert("");
  ASSERT_FALSE(reverted.has_value());
  EXPECT_EQ(reverted.error().Message(), "to version is empty");
}

}  // namespace
}  // namespace mivra::update
