// -revert in the installation sandbox: an installed stack put back on the bench images of an older
// version, with the database directory restored from that version's latest backup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/docker_bench.h"
#include "support/files.h"
#include "support/missing_peer.h"
#include "support/sandbox.h"

namespace mivra::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The bench version the revert goes back to.
constexpr std::string_view kOlderVersion = "1.0.1";

// A sandbox with an installation in it.
class RevertSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_ = std::make_unique<Sandbox>(INSTALLER_PATH);
    MIVRA_REQUIRE_PEER(sandbox_->WhyNot());
    const core::CapturedRun installed = sandbox_->Install();
    // A fatal failure here also keeps the test body from running, so a test can count on a
    // finished installation.
    ASSERT_FALSE(installed.error) << Printed(installed);
  }

  // The names in the directory at `inside`, sorted.
  static std::vector<std::string> Names(const std::string& inside) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(SandboxPath(inside))) {
      names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives its entries in no particular order, so they are sorted to make
    // exact comparisons possible.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::unique_ptr<Sandbox> sandbox_;
};

TEST_F(RevertSandboxTest, RestoresTheLatestBackupIntoAnEmptyDirectoryAndRedeploys) {
  const std::string data = "/usr/local/mivra/postgresql/12/data";
  // This marker exists only in the live database directory, and from-the-backup only in the
  // backup, so their places afterwards tell which data went where. The temporary stream closes at
  // the end of the statement, so the file is complete before the installer runs.
  std::ofstream(SandboxPath(data + "/written-after-the-backup")) << "newer";
  const std::string backups = SandboxPath("/usr/local/mivra/backup/" + std::string(kOlderVersion));
  fs::create_directories(backups + "/2026-01-01T00:00:00Z/data");
  std::ofstream(backups + "/2026-01-01T00:00:00Z/data/from-the-backup") << "older";
  // The link's target is relative, so it resolves next to the link both from the test's path and
  // from the installer's own view of the directory.
  fs::create_symlink("2026-01-01T00:00:00Z", backups + "/latest");
  const std::string config = ReadFile(SandboxPath("/usr/local/mivra/config/config.yml"));

  const core::CapturedRun reverted =
      sandbox_->Run({"-revert", "-to", std::string(kOlderVersion)}, std::chrono::minutes(10));

  ASSERT_FALSE(reverted.error) << Printed(reverted);
  EXPECT_THAT(Printed(reverted), HasSubstr("revert to version " + std::string(kOlderVersion) + " is done"));
  // The match is exact: a restore that merged the backup into the old directory would leave
  // further names and fail here.
  EXPECT_THAT(Names(data), ElementsAre("from-the-backup"));
  std::vector<std::string> aside;
  for (const std::string& name : Names("/usr/local/mivra/postgresql/12")) {
    if (name != "data") aside.push_back(name);
  }
  // Exactly one sibling of data must remain before aside[0] is read; its name has a varying end,
  // hence the prefix check.
  ASSERT_EQ(aside.size(), 1U);
  EXPECT_THAT(aside[0], StartsWith("data.before-revert-"));
  EXPECT_EQ(ReadFile(SandboxPath("/usr/local/mivra/postgresql/12/" + aside[0] + "/written-after-the-backup")), "newer");
  EXPECT_EQ(ReadFile(SandboxPath("/usr/local/mivra/config/config.yml")), config);
  // Only running containers are listed, so a stopped one left from before the revert cannot
  // satisfy or confuse the check.
  const core::CapturedRun images = BenchDocker({"ps", "--filter", "label=com.docker.stack.namespace=mivra", "--filter",
                                                "status=running", "--format", "{{.Image}}"});
  EXPECT_THAT(images.std_out, HasSubstr("/api:" + std::string(kOlderVersion))) << images.std_err;
}

}  // namespace
}  // namespace mivra::testing
