// `installer mivra`: the operator's console commands, on the bench engine of DOCKER_HOST for an installed stack.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/run_installer.h"
#include "support/canary_secrets.h"
#include "support/docker_bench.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace mivra {
namespace {

namespace fs = std::filesystem;
using mivra::testing::RunInstaller;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Runs the installer with /usr/local as `dir`, which holds `config` as the installation's configuration
// unless it is empty, and the bench engine.
core::RunOutcome runMivra(const fs::path& dir, const std::vector<std::string>& args, const std::string& config = "") {
  // Creates usr-local even without a configuration, since it is the source of the bind mount below
  // and has to exist.
  fs::create_directories(dir / "usr-local/mivra/config");
  // An empty `config` writes nothing but also deletes nothing: a file from an earlier run in the
  // same test stays in place.
  if (!config.empty()) testing::WriteFile(dir / "usr-local/mivra/config/config.yml", config);
  // An empty registry alias: loading the configuration sends no DNS query.
  const std::vector<std::string> env = {"MIVRA_REGISTRY_ALIAS=", "DOCKER_HOST=" + testing::BenchDockerHost()};
  // The mount hides the machine's own /usr/local, so an installation there cannot affect the
  // result.
  return RunInstaller(args, env, {{dir / "usr-local", "/usr/local"}});
}

// The test framework builds a new fixture for each test, so each one starts with its own empty
// installation directory.
class MivraCommandTest : public ::testing::Test {
 protected:
  core::RunOutcome run(const std::vector<std::string>& args, const std::string& config = "") {
    return runMivra(dir_.Path(), args, config);
  }

  testing::ScratchDir dir_;
};

// The commands that reach the installed stack's API service.
class MivraCommandBenchTest : public testing::DockerBenchTest {
 protected:
  // `config` has no default here, unlike in MivraCommandTest, because these commands must find the
  // stack and service names in it.
  core::RunOutcome run(const std::vector<std::string>& args, const std::string& config) {
    return runMivra(dir_.Path(), args, config);
  }

  testing::ScratchDir dir_;
};

TEST_F(MivraCommandTest, WithoutFlagsDoesNothingAndReadsNoConfiguration) {
  // The bracket is never closed, so this is not valid YAML and loading it would fail. Status 0
  // with no output shows that it was not loaded.
  const core::RunOutcome nothing = run({"mivra"}, "docker: [unreadable");
  EXPECT_EQ(nothing.status, 0) << nothing.output;
  EXPECT_EQ(nothing.output, "");
  // The broken file of the first run is still in dir_, so this run would trip over it too if it
  // read the configuration.
  EXPECT_EQ(run({"mivra", "extra"}).status, 0);
}

TEST_F(MivraCommandTest, AWrongFlagPrintsTheSetsUsage) {
  const core::RunOutcome wrong = run({"mivra", "-unknown"});
  EXPECT_EQ(wrong.status, 2) << wrong.output;
  EXPECT_THAT(wrong.output, HasSubstr("flag provided but not defined: -unknown"));
  EXPECT_THAT(wrong.output, HasSubstr("Usage of mivra:"));
  EXPECT_THAT(wrong.output, HasSubstr("get login URL"));
  EXPECT_THAT(wrong.output, HasSubstr("check update"));
  // Asking for help prints the same usage as a wrong flag but counts as success, so only the
  // status tells the two apart.
  const core::RunOutcome help = run({"mivra", "-h"});
  EXPECT_EQ(help.status, 0) << help.output;
  EXPECT_THAT(help.output, HasSubstr("Usage of mivra:"));
}

TEST_F(MivraCommandTest, WithoutAnInstallationTheLoginFails) {
  const core::RunOutcome missing = run({"mivra", "-login"});
  EXPECT_EQ(missing.status, 1) << missing.output;
  EXPECT_THAT(missing.output, HasSubstr(R"(failed to execute ["-login"]: failed to load config: )"
                                        R"(can't find installation by config: "/usr/local/mivra/config/config.yml")"));
}

TEST_F(MivraCommandBenchTest, PrintsTheLoginLinkOfTheInstalledStack) {
  // The stack name must agree with the configuration below, where the service is the stack name,
  // an underscore and "api": t-engine-e2e_api.
  testing::BenchStack stack("t-engine-e2e");
  stack.Start("api", testing::BenchImage("api", "1.0.0"));
  // The configuration below picks values by position (1 database, 2 broker, 3 application key), so
  // reordering this list would put them under the wrong keys.
  const std::vector<testing::Secret> secrets = {
      {"login-link", testing::ConsoleLoginLink(testing::kConsoleAdmin)},
      {"db-password", testing::Canary("db-password")},
      {"broker-password", testing::Canary("broker-password")},
      {"app-key", testing::Canary("app-key")},
  };
  // Debug logging on, so that every line the command can log is written.
  const std::string config =
      "docker:\n  stack_name: t-engine-e2e\n  service_name_api: t-engine-e2e_api\napp:\n"
      "  debug: true\n  key: " +
      secrets[3].value + "\ndb:\n  password: " + secrets[1].value + "\nampq:\n  ampq_password: " + secrets[2].value +
      "\n";
  // The version has to be the one the api image above was made with, or the expected line will not
  // match.
  const std::string checked = testing::ConsoleUpdatesCheck("1.0.0");

  // With both flags given only the login is carried out; the check's line must be absent.
  const core::RunOutcome login = run({"mivra", "-login", "-check-update"}, config);
  EXPECT_EQ(login.status, 0) << login.output;
  // EndsWith leaves room for the debug log lines that come before the link.
  EXPECT_THAT(login.output, EndsWith("\n" + testing::ConsoleLoginLine(testing::kConsoleAdmin) + "\n"));
  EXPECT_THAT(login.output, Not(HasSubstr(checked)));
  testing::SecretScan scan(secrets);
  // The scan has to come before the next run, because RunInstaller empties the log directory each
  // time.
  scan.Text("the command's output", login.output).Tree(testing::InstallerLogRoot()).Tree(dir_.Path());
  // Only the login link is allowed in the output; either password or the application key there
  // still counts as a leak.
  scan.Allow("the command's output", {"login-link"}, "printing the login link is what -login is for")
      .Allow(dir_ / "usr-local/mivra/config/config.yml", {}, "the configuration holds the installation's secrets");
  EXPECT_THAT(scan.Leaks(), IsEmpty()) << scan.Allowed() << login.output;

  const core::RunOutcome check = run({"mivra", "-check-update"}, config);
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_THAT(check.output, EndsWith("\n" + checked + "\n"));
}

// No stack is started, so the command keeps finding no container until it gives up. The message
// nests from the outside in: the flag, the command run in the service, the stack and service, the
// last errors seen, and the timeout. That wait has to end within the 60 seconds RunInstaller
// allows.
TEST_F(MivraCommandBenchTest, WithoutARunningApiContainerTheLoginFailsWithTheReason) {
  const std::string config = "docker:\n  stack_name: t-no-api\n  service_name_api: t-no-api_api\n";
  const core::RunOutcome login = run({"mivra", "-login"}, config);
  EXPECT_EQ(login.status, 1) << login.output;
  EXPECT_THAT(login.output,
              HasSubstr(R"(failed to execute ["-login"]: failed to execute ["auth:link"]: failed to exec stack )"
                        R"("t-no-api" service "t-no-api_api" command ["php" "artisan" "auth:link"] last errors )"
                        R"(["there is no containers in service in stack \"t-no-api\" service \"t-no-api_api\""]: )"
                        "timeout"));
}

}  // namespace
}  // namespace mivra
