/*
 * Checks how a log rotation record becomes a drop-in file for logrotate, and how that file is
 * removed again. The fixture puts the drop-in directory and the path of the main configuration
 * under a scratch root and hands both to the code under test. Commands go through a local runner
 * to recording shims, so a test can compare the file's bytes, the returned error and the exact
 * command lines, or show that no command ran.
 */
#include "host/logrotate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/files.h"
#include "support/missing_peer.h"
#include "support/shims.h"
#include "support/test_log.h"

namespace mivra::host {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class LogrotateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MIVRA_REQUIRE_PEER(testing::ShimsMissing());
    ::umask(022);
    root_ = std::filesystem::path(testing::TestLogDirectory()).parent_path() / "logrotate";
    std::filesystem::create_directories(root_ / "logrotate.d");
    // The order matters, as the values are positional: drop-in directory first, main configuration
    // second. Only the directory exists at this point; a test that needs logrotate.conf writes it
    // itself.
    paths_ = {(root_ / "logrotate.d").string(), (root_ / "logrotate.conf").string()};
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  testing::Shims shims_;
  core::LocalRunner runner_;
  std::filesystem::path root_;
  LogrotatePaths paths_;
  const LogRotation update_{"installer-update",
                            "/var/log/mivra/*.log",
                            {"daily", "missingok", "rotate 30", "compress", "delaycompress", "copytruncate"}};
};

TEST_F(LogrotateTest, RendersThePatternAndOneSettingPerLine) {
  // An empty settings list still gives a complete block with both braces, not an empty text.
  EXPECT_EQ(RenderLogRotation({"x", "/var/log/x.log", {}}), "/var/log/x.log {\n}\n");
  EXPECT_EQ(RenderLogRotation({"x", "/var/log/x.log", {"daily", "rotate 7"}}),
            "/var/log/x.log {\ndaily\nrotate 7\n}\n");
}

TEST_F(LogrotateTest, CreateWritesTheFileAndRunsLogrotateOverTheMainConfiguration) {
  ASSERT_TRUE(LogrotateConfigCreate(runner_, update_, paths_).has_value());
  const auto file = root_ / "logrotate.d" / "installer-update";
  EXPECT_EQ(testing::ReadFile(file),
            "/var/log/mivra/*.log {\ndaily\nmissingok\nrotate 30\ncompress\ndelaycompress\ncopytruncate\n}\n");
  // The umask of 022 set in SetUp makes this independent of the caller's shell: a mask such as 077
  // would strip the read bits for group and others from a newly created file.
  EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0644));
  EXPECT_THAT(shims_.Lines(), ElementsAre("logrotate " + paths_.main_config));

  // A second create replaces the whole file.
  ASSERT_TRUE(LogrotateConfigCreate(runner_, {"installer-update", "/x", {}}, paths_).has_value());
  // The new text is 7 bytes, far shorter than the first one, so bytes left over from the old
  // content would show up here.
  EXPECT_EQ(testing::ReadFile(file), "/x {\n}\n");
}

TEST_F(LogrotateTest, FailedLogrotateRunNamesTheFileAndKeepsIt) {
  shims_.SetExits("logrotate", {1});
  auto created = LogrotateConfigCreate(runner_, update_, paths_);
  ASSERT_FALSE(created.has_value());
  const std::string file = paths_.drop_in_dir + "/installer-update";
  // Only the start is compared, because the rest of the message is the runner's own account of the
  // failed command.
  EXPECT_THAT(created.error().Message(),
              StartsWith("failed to test logrotate config \"" + file + "\": failed \"logrotate "));
  // A failed run does not undo the write, so a caller that wants the file gone has to delete it.
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(LogrotateTest, WithoutTheDropInDirectoryNothingHappens) {
  std::filesystem::remove_all(root_ / "logrotate.d");
  EXPECT_TRUE(LogrotateConfigCreate(runner_, update_, paths_).has_value());
  EXPECT_TRUE(LogrotateConfigDelete(update_, paths_).has_value());
  EXPECT_FALSE(std::filesystem::exists(root_ / "logrotate.d"));
  EXPECT_THAT(shims_.Lines(), IsEmpty());
}

TEST_F(LogrotateTest, DeleteRemovesTheFileAndToleratesItsAbsence) {
  std::ofstream(root_ / "logrotate.d" / "installer-update") << "x";
  // A neighbour in the same directory shows that the delete touches one file and not the
  // directory's content.
  std::ofstream(root_ / "logrotate.d" / "other") << "y";
  ASSERT_TRUE(LogrotateConfigDelete(update_, paths_).has_value());
  EXPECT_FALSE(std::filesystem::exists(root_ / "logrotate.d" / "installer-update"));
  EXPECT_TRUE(std::filesystem::exists(root_ / "logrotate.d" / "other"));
  EXPECT_TRUE(LogrotateConfigDelete(update_, paths_).has_value());
}

TEST_F(LogrotateTest, NamesThatLeaveTheDropInDirectoryAreRefused) {
  std::ofstream(root_ / "logrotate.conf") << "keep";
  // Joined to the drop-in directory, "" and "." would name the directory itself, ".." its parent,
  // and "../logrotate.conf" the main configuration written above. "a/b" would land in a
  // subdirectory.
  for (const std::string name : {"", ".", "..", "../logrotate.conf", "a/b"}) {
    const LogRotation rotation{name, "/x", {}};
    auto created = LogrotateConfigCreate(runner_, rotation, paths_);
    ASSERT_FALSE(created.has_value()) << name;
    EXPECT_EQ(created.error().Message(), "invalid logrotate config name " + core::Quote(name));
    EXPECT_FALSE(LogrotateConfigDelete(rotation, paths_).has_value()) << name;
  }
  EXPECT_EQ(testing::ReadFile(root_ / "logrotate.conf"), "keep");
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "logrotate.d"));
  EXPECT_THAT(shims_.Lines(), IsEmpty());
}

}  // namespace
}  // namespace mivra::host
