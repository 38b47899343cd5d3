// The dry run of a stack update on an installed sandbox: the new api image proves itself against a
// copy of the database in a stack of its own, which is gone again afterwards whatever the outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/build_info.h"
#include "support/docker_bench.h"
#include "support/files.h"
#include "support/missing_peer.h"
#include "support/sandbox.h"
#include "support/sandbox_records.h"
#include "support/scratch_dir.h"

namespace mivra::testing {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kDryRunStack = "stack-dryrun";

// What is left of the dry-run stack: its services and containers, one a line.
std::string dryRunLeftovers() {
  const std::string label = "com.docker.stack.namespace=" + std::string(kDryRunStack);
  const core::CapturedRun services = BenchDocker({"service", "ls", "-q", "--filter", "label=" + label});
  const core::CapturedRun containers = BenchDocker({"ps", "-aq", "--filter", "label=" + label});
  EXPECT_FALSE(services.error || containers.error) << services.std_err << containers.std_err;
  return services.std_out + containers.std_out;
}

// The container and service events since `since` (Unix seconds), one "<action> <name>" a line, in order.
std::vector<std::string> eventsSince(std::time_t since) {
  const core::CapturedRun events = BenchDocker(
      {"events", "--since", std::to_string(since), "--until", std::to_string(std::time(nullptr) + 1), "--filter",
       "type=container", "--filter", "type=service", "--format", "{{.Action}} {{.Actor.Attributes.name}}"});
  EXPECT_FALSE(events.error) << events.std_err;
  std::vector<std::string> lines;
  std::istringstream stream(events.std_out);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The position of the first event whose action is `action` and whose object's name starts with
// `name`; the number of events when there is none.
std::size_t firstEvent(const std::vector<std::string>& events, std::string_view action, std::string_view name) {
  const std::string prefix = std::string(action) + " " + std::string(name);
  for (std::size_t at = 0; at < events.size(); ++at) {
    if (events[at].starts_with(prefix)) return at;
  }
  return events.size();
}

// For the length of a test, the registry's api image of this version is the bench's silent one; the
// image it replaced is pushed back afterwards.
class SilentApiImage {
 public:
  SilentApiImage() { replace(); }
  ~SilentApiImage() {
    const core::CapturedRun restored = BenchDocker({"tag", kept_, image_});
    EXPECT_FALSE(restored.error) << restored.std_err;
    const core::CapturedRun pushed = BenchDocker({"push", image_}, std::chrono::minutes(3));
    EXPECT_FALSE(pushed.error) << pushed.std_err;
    BenchDocker({"rmi", kept_});
  }
  SilentApiImage(const SilentApiImage&) = delete;
  SilentApiImage& operator=(const SilentApiImage&) = delete;

 private:
  // Keeps the image under another name, then pushes a silent one in its place.
  void replace() {
    const core::CapturedRun kept = BenchDocker({"tag", image_, kept_});
    ASSERT_FALSE(kept.error) << kept.std_err;
    const core::CapturedRun silent = BenchDocker({"tag", std::string(kBenchSilentApiImage), image_});
    ASSERT_FALSE(silent.error) << silent.std_err;
    const core::CapturedRun pushed = BenchDocker({"push", image_}, std::chrono::minutes(3));
    ASSERT_FALSE(pushed.error) << pushed.std_err;
  }
  std::string image_ = BenchImage("api", build::Original().Version, kBenchRegistryRepoBase);
  std::string kept_ = BenchImage("api-kept", build::Original().Version, "localhost/mivra-test");
};

// One installation for every test of the suite.
class DryRunSandboxTest : public InstalledSandboxSuite {
 protected:
  // Runs `installer -dry-run` inside with the dry run's wait shortened to `wait` seconds.
  static core::CapturedRun dryRun(std::string_view wait) {
    return Sandbox::Exec({"env", "MIVRA_DRY_RUN_WAIT=" + std::string(wait), sandbox_->Installer(), "-dry-run"},
                         std::chrono::minutes(10));
  }
};

TEST_F(DryRunSandboxTest, RemovesALeftoverDryRunStackPausesTheDatabaseOnlyToCopyItAndSucceeds) {
  ScratchDir scratch;
  const std::string leftover = scratch.Path() + "/leftover.yml";
  WriteFile(leftover, "version: \"3.7\"\nservices:\n  leftover:\n    image: " + std::string(kBenchBusyboxImage) +
                          "\n    command: [\"sleep\", \"2147483647\"]\n");
  const core::CapturedRun deployed =
      BenchDocker({"stack", "deploy", "--resolve-image", "never", "-c", leftover, std::string(kDryRunStack)});
  ASSERT_FALSE(deployed.error) << deployed.std_err;
  const InstalledFiles before;
  const std::time_t started = std::time(nullptr) - 1;

  const core::CapturedRun run = dryRun(kPassingDryRunWait);

  ASSERT_FALSE(run.error) << Printed(run);
  EXPECT_THAT(Printed(run), HasSubstr("wait for dry run stack logs"));
  EXPECT_THAT(Printed(run), HasSubstr("paused for"));
  EXPECT_EQ(InstalledFiles(), before);
  EXPECT_EQ(dryRunLeftovers(), "");
  const std::vector<std::string> events = eventsSince(started);
  const std::size_t leftover_gone = firstEvent(events, "remove", "stack-dryrun_leftover");
  const std::size_t paused = firstEvent(events, "pause", "mivra_postgresql.");
  const std::size_t thawed = firstEvent(events, "unpause", "mivra_postgresql.");
  const std::size_t api_created = firstEvent(events, "create", "stack-dryrun_api.");
  ASSERT_LT(api_created, events.size()) << ::testing::PrintToString(events);
  EXPECT_LT(leftover_gone, paused) << ::testing::PrintToString(events);
  EXPECT_LT(paused, thawed) << ::testing::PrintToString(events);
  EXPECT_LT(thawed, api_created) << ::testing::PrintToString(events);
}

TEST_F(DryRunSandboxTest, FailsWhenTheNewApiNeverLogsItsRunningLineAndChangesNothing) {
  const SilentApiImage silent;
  if (HasFatalFailure()) return;
  const InstalledFiles before;

  const core::CapturedRun run = dryRun(kFailingDryRunWait);

  ASSERT_TRUE(run.error) << Printed(run);
  EXPECT_EQ(run.error->ExitStatus(), 1);
  EXPECT_THAT(Printed(run), HasSubstr("failed to dry run update: update to "));
  EXPECT_THAT(Printed(run), HasSubstr("considered as broken: failed to wait log entry"));
  EXPECT_EQ(InstalledFiles(), before);
  EXPECT_EQ(dryRunLeftovers(), "");
}

}  // namespace
}  // namespace mivra::testing
