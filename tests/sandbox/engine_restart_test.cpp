// The update service in the installation sandbox when the container engine restarts in the middle of
// an update cycle: the service lives on, the update is finished, and nothing of the dry run is left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/build_info.h"
#include "core/context.h"
#include "support/docker_bench.h"
#include "support/files.h"
#include "support/missing_peer.h"
#include "support/sandbox.h"
#include "support/sandbox_records.h"
#include "support/sandbox_service.h"

namespace mivra::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A bench version older than the program, for a stack the service has to update.
constexpr std::string_view kOlderVersion = "1.0.1";

// Stops the bench's engine and starts it again over the same data and socket.
core::CapturedRun restartEngine() {
  const char* tools = std::getenv("MIVRA_TEST_TOOLS");
  const std::string program = std::string(tools != nullptr ? tools : "tests/tools") + "/docker-bench";
  return core::Local().Capture(core::Context::Background().WithTimeout(std::chrono::minutes(5)),
                               core::Command{program, {"restart-engine"}});
}

// The services of `stack`, one "<name> <running>/<wanted> <image>" line each, sorted.
std::vector<std::string> services(std::string_view stack) {
  const core::CapturedRun listed =
      BenchDocker({"service", "ls", "--filter", "label=com.docker.stack.namespace=" + std::string(stack), "--format",
                   "{{.Name}} {{.Replicas}} {{.Image}}"});
  EXPECT_FALSE(listed.error) << Printed(listed);
  std::vector<std::string> lines;
  std::istringstream output(listed.std_out);
  for (std::string line; std::getline(output, line);) lines.push_back(line);
  std::ranges::sort(lines);
  return lines;
}

// Whether the eight services of the stack "mivra" run all their replicas, the own ones on `version`.
bool stackRunsVersion(std::string_view version) {
  const std::vector<std::string> lines = services("mivra");
  return lines.size() == 8 && std::ranges::all_of(lines, [&](const std::string& line) {
           std::istringstream fields(line);
           std::string name, replicas, image;
           fields >> name >> replicas >> image;
           const std::size_t slash = replicas.find('/');
           const bool all_running =
               slash != std::string::npos && replicas.substr(0, slash) == replicas.substr(slash + 1);
           const bool own =
               image.find("/nxt/api:") != std::string::npos || image.find("/nxt/workers:") != std::string::npos ||
               image.find("/nxt/echo:") != std::string::npos || image.find("/nxt/nginx:") != std::string::npos;
           return all_running && (!own || image.ends_with(":" + std::string(version)));
         });
}

TEST(EngineRestartSandboxTest, AnUpdateCycleOutlivesAnEngineRestartDuringItsDryRun) {
  const Sandbox sandbox(INSTALLER_PATH);
  MIVRA_REQUIRE_PEER(sandbox.WhyNot());
  const core::CapturedRun installed = sandbox.Install({"-install-version", std::string(kOlderVersion)});
  ASSERT_FALSE(installed.error) << Printed(installed);
  const std::string own = build::Original().Version;
  BackgroundService service(sandbox.Installer(),
                            {"MIVRA_UPDATE_LOOP_INTERVAL=5", "MIVRA_DRY_RUN_WAIT=" + std::string(kPassingDryRunWait)});

  // The engine goes while the cycle waits for its dry-run stack.
  ASSERT_TRUE(service.WaitFor("wait for dry run stack logs")) << service.Output();
  const core::CapturedRun restarted = restartEngine();
  ASSERT_FALSE(restarted.error) << Printed(restarted);

  // A cycle that finds the stack on the program's version, so the update lock is free again, follows
  // one that finished the update.
  ASSERT_TRUE(service.WaitFor("api:" + own + "\\\" == \\\"" + own + "\\\"")) << service.Output();
  EXPECT_EQ(core::Poll(core::Context::Background(), std::chrono::seconds(1), std::chrono::minutes(5),
                       [&] { return stackRunsVersion(own); }),
            core::PollOutcome::Satisfied)
      << ::testing::PrintToString(services("mivra"));
  service.Stop();
  EXPECT_THAT(services("stack-dryrun"), IsEmpty());
  EXPECT_THAT(ReadFile(SandboxPath("/usr/local/mivra/config/config.yml")), HasSubstr("/api:" + own));
}

}  // namespace
}  // namespace mivra::testing
