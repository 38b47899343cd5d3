// The update service mode in the installation sandbox: `installer -run-update-service` runs in the
// background over an installed stack, its loop and renewal periods shortened, until the test stops it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The version of installer_next, the newer program the channel offers.
constexpr std::string_view kNextVersion = NEXT_VERSION;
// A bench version older than the program, for a stack the service has to update.
constexpr std::string_view kOlderVersion = "1.0.1";
constexpr std::string_view kServiceExecutable = "/usr/local/mivra/bin/installer";
constexpr std::string_view kBackupDir = "/usr/local/mivra/backup";

// A tmpfs of 1 MiB over the installation's backup directory inside, as long as it lives.
class FullBackupDisk {
 public:
  // The directory reaches the script as $0, the first argument after the text given to sh -c. It
  // is created first because mount needs an existing mount point, and no backup may have been made
  // yet.
  FullBackupDisk() {
    const core::CapturedRun mounted = Sandbox::Exec(
        {"sh", "-c", "mkdir -p \"$0\" && mount -t tmpfs -o size=1m mivra-test-backup \"$0\"", std::string(kBackupDir)},
        std::chrono::minutes(1));
    // A constructor cannot use ASSERT, which returns a value from the function, so a failed mount
    // is recorded as a failure and the test goes on.
    EXPECT_FALSE(mounted.error) << Printed(mounted);
  }
  // Anything written to the tmpfs goes with the unmount, and the directory underneath shows again.
  // Declare the object before the service that writes there, so that the service is destroyed
  // first.
  ~FullBackupDisk() { Sandbox::Exec({"umount", std::string(kBackupDir)}, std::chrono::minutes(1)); }
  // A copy would unmount the same directory a second time.
  FullBackupDisk(const FullBackupDisk&) = delete;
  FullBackupDisk& operator=(const FullBackupDisk&) = delete;
};

// The names in the backup directory of `version`, sorted; none when it does not exist.
std::vector<std::string> backupsOf(std::string_view version) {
  std::vector<std::string> names;
  const fs::path dir = SandboxPath(std::string(kBackupDir) + "/" + std::string(version));
  // The iterator below throws on a missing directory, so a version that was never backed up
  // returns an empty list here.
  if (!fs::is_directory(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order; sorting makes the result comparable.
  std::ranges::sort(names);
  return names;
}

// The calls recorded by the stand-ins of the running nginx containers of the stack, one line each.
std::vector<std::string> nginxCalls() {
  // The filters combine, so a container has to satisfy all three. Only a running one can take the
  // exec below.
  const core::CapturedRun containers = BenchDocker({"ps", "-q", "--filter", "label=com.docker.stack.namespace=mivra",
                                                    "--filter", "name=mivra_nginx", "--filter", "status=running"});
  EXPECT_FALSE(containers.error) << containers.std_err;
  std::vector<std::string> lines;
  std::istringstream ids(containers.std_out);
  for (std::string id; std::getline(ids, id);) {
    const core::CapturedRun calls = BenchDocker({"exec", id, "cat", std::string(kBenchNginxCalls)});
    std::istringstream record(calls.std_out);
    // Records are appended container by container, so order in time holds within one container's
    // lines but not between containers.
    for (std::string line; std::getline(record, line);) lines.push_back(line);
  }
  return lines;
}

// The sandbox's ACME directory, the configuration's default Let's Encrypt server.
std::string sandboxAcmeDirectory() {
  std::istringstream environment(ReadFile(std::string(kSandboxState) + "/environment"));
  constexpr std::string_view kVariable = "MIVRA_ACME_DIRECTORY=";
  // The first line that starts with the variable wins and only the text after its "=" is returned;
  // without such a line the result is empty.
  for (std::string line; std::getline(environment, line);) {
    if (line.starts_with(kVariable)) return line.substr(kVariable.size());
  }
  return "";
}

// Nothing is installed in this sandbox, so the service mode has no configuration to load and has
// to end by itself with status 1, well within the two minutes.
TEST(UpdateServiceSandboxTest, WithoutAnInstallationEndsOnTheConfigurationInPlainTextWhateverTheFormat) {
  const Sandbox sandbox(INSTALLER_PATH);
  MIVRA_REQUIRE_PEER(sandbox.WhyNot());

  // JSON is requested on purpose: the checks below expect the level=fatal msg="..." text form all
  // the same.
  const core::CapturedRun run = sandbox.Run({"-run-update-service", "-format", "json"}, std::chrono::minutes(2));

  // Fatal, because the next line dereferences the error.
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->ExitStatus(), 1);
  EXPECT_THAT(run.std_out, HasSubstr(R"(level=fatal msg="failed to load config can't find installation by config: )"));
  EXPECT_THAT(run.std_out,
              ::testing::ContainsRegex(R"(^time="[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")"));
}

// A sandbox with installer_next published on the update channel; each test installs.
class RunningUpdateServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_ = std::make_unique<Sandbox>(INSTALLER_PATH);
    MIVRA_REQUIRE_PEER(sandbox_->WhyNot());
    const core::CapturedRun published = Sandbox::Publish(INSTALLER_NEXT_PATH);
    ASSERT_FALSE(published.error) << Printed(published);
  }
  // The channel file lies outside the fixture's members, so an offer would outlast its test.
  // Removing a file that does not exist is no error, which covers a test that ends before offering
  // anything.
  void TearDown() override { fs::remove(kSandboxChannel); }

  // Installs with `extra` arguments.
  void install(const std::vector<std::string>& extra = {}) const {
    // A fatal failure here returns only from this helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    const core::CapturedRun installed = sandbox_->Install(extra);
    ASSERT_FALSE(installed.error) << Printed(installed);
  }

  // Makes kNextVersion the channel's current version, its condition enabled or disabled.
  static void offerNextVersion(bool condition_enabled) {
    // The file holds one line, the version and then the state of its condition, as in "<version>
    // enabled".
    WriteFile(kSandboxChannel, std::string(kNextVersion) + (condition_enabled ? " enabled\n" : " disabled\n"));
  }

  std::unique_ptr<Sandbox> sandbox_;
};

// Two versions move in one cycle: the stack goes from 1.0.1 to the program's own version, and the
// program is then replaced by kNextVersion. That is why the checks expect the own version in the
// configuration and images but the next one from the executable.
TEST_F(RunningUpdateServiceTest, OneCycleUpdatesTheOlderStackThenBacksUpReplacesTheProgramAndRestartsTheUnit) {
  ASSERT_NO_FATAL_FAILURE(install({"-install-version", std::string(kOlderVersion)}));
  offerNextVersion(true);
  const std::string own = build::Original().Version;
  const ServiceCalls calls;
  // Started from the installed executable, the file that the self-update replaces and that is
  // asked for its version at the end.
  BackgroundService service(std::string(kServiceExecutable),
                            {"MIVRA_UPDATE_LOOP_INTERVAL=10", "MIVRA_DRY_RUN_WAIT=300"});

  // The service prints its message inside a quoted field, so each quote appears in the output as a
  // backslash and a quote, and the search text has to contain both.
  const std::string restarting =
      "update service going to restart after self-update from \\\"" + own + "\\\" to \\\"" + std::string(kNextVersion);
  ASSERT_TRUE(service.WaitFor(restarting)) << service.Output();
  // The log line announces the restart before the call is made. Stopping the service at once could
  // lose the call, so the test polls until one is recorded.
  ASSERT_EQ(core::Poll(core::Context::Background(), std::chrono::milliseconds(200), std::chrono::minutes(2),
                       [&] { return !calls.OfTheUpdateService().empty(); }),
            core::PollOutcome::Satisfied);
  service.Stop();

  const std::string output = service.Output();
  // Positions in the output stand for order in time: the stack's images first, then the backup,
  // then the restart.
  const std::size_t stack_update = output.find("start download images mandatory");
  const std::size_t backup = output.find("done backup on version \\\"" + own);
  ASSERT_NE(stack_update, std::string::npos) << output;
  // npos is the largest size_t, so a missing backup line would pass the first comparison below
  // without this check.
  ASSERT_NE(backup, std::string::npos) << output;
  EXPECT_LT(stack_update, backup);
  EXPECT_LT(backup, output.find(restarting));
  EXPECT_THAT(ReadFile(SandboxPath("/usr/local/mivra/config/config.yml")), HasSubstr("/api:" + own));
  const core::CapturedRun images = BenchDocker({"ps", "--filter", "label=com.docker.stack.namespace=mivra", "--filter",
                                                "status=running", "--format", "{{.Image}}"});
  EXPECT_THAT(images.std_out, HasSubstr("/api:" + own)) << images.std_err;
  EXPECT_THAT(backupsOf(own), Contains("latest"));
  EXPECT_EQ(ExecutableVersion(SandboxPath(kServiceExecutable)), kNextVersion);
  // The poll above has already seen a recorded call, so front() has an element to return.
  EXPECT_EQ(calls.OfTheUpdateService().front(), "RestartUnit mivra-update.service");
}

TEST_F(RunningUpdateServiceTest, ADisabledConditionOrAFailingBackupReplacesNothingAndTheRenewalReachesNginx) {
  ASSERT_NO_FATAL_FAILURE(install());
  const std::string own = build::Original().Version;
  // Spans both blocks, so the final check covers the disabled offer and the failed backup
  // together.
  const ServiceCalls calls;
  {
    SCOPED_TRACE("the channel's condition disabled; the renewal every second");
    offerNextVersion(false);
    BackgroundService service(sandbox_->Installer(), {"MIVRA_UPDATE_LOOP_INTERVAL=2", "MIVRA_RENEW_INTERVAL=1"});
    // The second cycle's start marks the end of the first.
    ASSERT_TRUE(service.WaitFor("check stack version", 2)) << service.Output();
    ASSERT_TRUE(service.WaitFor("nginx reload: ")) << service.Output();
    service.Stop();
    EXPECT_THAT(service.Output(), Not(HasSubstr("start backup on version")));
    EXPECT_THAT(backupsOf(own), IsEmpty());
    // Each program call is recorded as a "call" line followed by one "arg" line per argument. The
    // sequence is one renewal with the configured names, then the nginx reload that follows it.
    const std::vector<std::string> renewal_and_reload = {"call installer",
                                                         "arg -letsencrypt",
                                                         "arg -check-renew",
                                                         "arg -email",
                                                         "arg " + std::string(kSandboxAdmin),
                                                         "arg -domain",
                                                         "arg " + std::string(kSandboxHostname),
                                                         "arg -server-url",
                                                         "arg " + sandboxAcmeDirectory(),
                                                         "arg -out-cert",
                                                         "arg /etc/nginx/certs/cert.crt",
                                                         "arg -out-priv",
                                                         "arg /etc/nginx/certs/priv.key",
                                                         "arg -http-port",
                                                         "arg 5080",
                                                         "arg -tls-port",
                                                         "arg 5443",
                                                         "call nginx",
                                                         "arg -s",
                                                         "arg reload"};
    std::vector<std::string> recorded = nginxCalls();
    // resize() would pad a shorter record with empty strings, so the length is checked first.
    ASSERT_GE(recorded.size(), renewal_and_reload.size()) << ::testing::PrintToString(recorded);
    // With a renewal every second the record may hold several rounds; only the first 20 lines, one
    // full round, are compared.
    recorded.resize(renewal_and_reload.size());
    EXPECT_THAT(recorded, ElementsAreArray(renewal_and_reload));
  }
  {
    SCOPED_TRACE("a backup that does not fit on its disk");
    offerNextVersion(true);
    // Mounted after the first service has stopped and before the second starts, so the enabled
    // offer meets the full disk from its first cycle.
    const FullBackupDisk full;
    BackgroundService service(sandbox_->Installer(), {"MIVRA_UPDATE_LOOP_INTERVAL=2"});
    ASSERT_TRUE(service.WaitFor("failed to backup before self-update: ")) << service.Output();
    service.Stop();
    EXPECT_THAT(service.Output(), HasSubstr("not enough free disk space"));
    EXPECT_THAT(service.Output(), Not(HasSubstr("going to restart after self-update")));
  }
  // Neither block may have replaced the program or called the service manager for the unit.
  EXPECT_EQ(ExecutableVersion(sandbox_->Installer()), own);
  EXPECT_THAT(calls.OfTheUpdateService(), IsEmpty());
}

}  // namespace
}  // namespace mivra::testing
