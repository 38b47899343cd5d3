// -update in the installation sandbox: an installed stack moved to the bench images of a newer version
// offered on the update channel, with the update service's executable replaced by that version's
// program; the service is stopped meanwhile and started again whatever the outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/build_info.h"
#include "support/docker_bench.h"
#include "support/files.h"
#include "support/missing_peer.h"
#include "support/sandbox.h"
#include "support/sandbox_records.h"

namespace mivra::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The version of installer_next, the program the channel offers as the newer one.
constexpr std::string_view kNextVersion = NEXT_VERSION;
constexpr std::string_view kServiceExecutable = "/usr/local/mivra/bin/installer";

// Whether the api image of the pushed version logs its running line.
enum class Api { Running, Silent };

// Pushes the bench's own images to the registry as `version`, with the bench's silent api image when
// `api` says so.
void pushBenchVersion(const std::string& version, Api api) {
  for (const std::string service : {"api", "workers", "echo", "nginx"}) {
    ASSERT_NO_FATAL_FAILURE(MakeBenchVersion(service, version));
    const std::string local = BenchImage(service, version);
    const std::string pushed = BenchImage(service, version, kBenchRegistryRepoBase);
    const std::string source = service == "api" && api == Api::Silent ? std::string(kBenchSilentApiImage) : local;
    const core::CapturedRun tagged = BenchDocker({"tag", source, pushed});
    ASSERT_FALSE(tagged.error) << tagged.std_err;
    const core::CapturedRun sent = BenchDocker({"push", pushed}, std::chrono::minutes(3));
    ASSERT_FALSE(sent.error) << sent.std_err;
    BenchDocker({"rmi", local, pushed});
  }
}

// For the length of a test, the registry's images of kNextVersion have a silent api; running ones
// are pushed in their place afterwards, so that no later update finds the silent one.
class SilentNextVersion {
 public:
  SilentNextVersion() { pushBenchVersion(std::string(kNextVersion), Api::Silent); }
  ~SilentNextVersion() { pushBenchVersion(std::string(kNextVersion), Api::Running); }
  SilentNextVersion(const SilentNextVersion&) = delete;
  SilentNextVersion& operator=(const SilentNextVersion&) = delete;
};

// One installation for every test of the suite, and installer_next offered on the channel as kNextVersion.
class UpdateSandboxTest : public InstalledSandboxSuite {
 protected:
  static void SetUpTestSuite() {
    InstalledSandboxSuite::SetUpTestSuite();
    const fs::path published = std::string(kSandboxState) + "/published/" + std::string(kNextVersion);
    fs::remove(published);
    fs::create_symlink(INSTALLER_NEXT_PATH, published);
  }

  // Runs `<program> -update -to <version>` inside with the dry run's wait shortened to `wait` seconds.
  static core::CapturedRun update(std::string_view version, std::string_view wait,
                                  const std::string& program = sandbox_->Installer()) {
    return Sandbox::Exec(
        {"env", "MIVRA_DRY_RUN_WAIT=" + std::string(wait), program, "-update", "-to", std::string(version)},
        std::chrono::minutes(20));
  }

  // Runs a successful update to kNextVersion with `program` and checks where it leaves the installation.
  static void expectUpdatedBy(const std::string& program) {
    ASSERT_NO_FATAL_FAILURE(pushBenchVersion(std::string(kNextVersion), Api::Running));
    const ServiceCalls calls;

    const core::CapturedRun run = update(kNextVersion, kPassingDryRunWait, program);

    ASSERT_FALSE(run.error) << Printed(run);
    EXPECT_THAT(Printed(run), HasSubstr("updated to version " + std::string(kNextVersion)));
    EXPECT_THAT(ReadFile(SandboxPath("/usr/local/mivra/config/config.yml")),
                HasSubstr("/api:" + std::string(kNextVersion)));
    const core::CapturedRun images = BenchDocker({"ps", "--filter", "label=com.docker.stack.namespace=mivra",
                                                  "--filter", "status=running", "--format", "{{.Image}}"});
    EXPECT_THAT(images.std_out, HasSubstr("/api:" + std::string(kNextVersion))) << images.std_err;
    EXPECT_EQ(ExecutableVersion(SandboxPath(kServiceExecutable)), kNextVersion);
    EXPECT_THAT(binDirectoryNames(), ElementsAre("installer"));
    EXPECT_THAT(calls.OfTheUpdateService(),
                ElementsAre("StopUnit mivra-update.service", "systemctl start mivra-update.service",
                            "systemctl enable mivra-update.service"));
  }

  // The names in the directory of the service's executable, sorted.
  static std::vector<std::string> binDirectoryNames() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs::path(SandboxPath(kServiceExecutable)).parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
  }
};

TEST_F(UpdateSandboxTest, AVersionTheChannelDoesNotOfferFailsBeforeAnythingChanges) {
  const InstalledFiles before;
  const ServiceCalls calls;

  const core::CapturedRun run = update("9.9.9", kPassingDryRunWait);

  ASSERT_TRUE(run.error) << Printed(run);
  EXPECT_EQ(run.error->ExitStatus(), 1);
  EXPECT_THAT(Printed(run), HasSubstr("failed to update: failed to get installer URL: failed to find version "));
  EXPECT_THAT(Printed(run), HasSubstr("9.9.9"));
  EXPECT_EQ(InstalledFiles(), before);
  EXPECT_THAT(calls.OfTheUpdateService(), IsEmpty());
}

TEST_F(UpdateSandboxTest, AFailingDryRunChangesNothingAndStartsTheServiceAgain) {
  const SilentNextVersion silent;
  if (HasFatalFailure()) return;
  const InstalledFiles before;
  const ServiceCalls calls;

  const core::CapturedRun run = update(kNextVersion, kFailingDryRunWait);

  ASSERT_TRUE(run.error) << Printed(run);
  EXPECT_EQ(run.error->ExitStatus(), 1);
  EXPECT_THAT(Printed(run),
              HasSubstr("failed to update: failed to download docker images: failed update dry run: update to "));
  EXPECT_THAT(Printed(run), HasSubstr("considered as broken"));
  EXPECT_EQ(InstalledFiles(), before);
  EXPECT_EQ(ExecutableVersion(SandboxPath(kServiceExecutable)), build::Original().Version);
  EXPECT_THAT(calls.OfTheUpdateService(),
              ElementsAre("StopUnit mivra-update.service", "systemctl start mivra-update.service",
                          "systemctl enable mivra-update.service"));
}

TEST_F(UpdateSandboxTest, RunFromElsewhereMovesTheStackAndWritesTheNewProgramOverTheServiceExecutable) {
  expectUpdatedBy(sandbox_->Installer());
  EXPECT_EQ(ExecutableVersion(sandbox_->Installer()), build::Original().Version);
}

TEST_F(UpdateSandboxTest, RunFromTheServiceExecutableMovesTheStackAndReplacesItselfInPlace) {
  expectUpdatedBy(std::string(kServiceExecutable));
}

}  // namespace
}  // namespace mivra::testing
