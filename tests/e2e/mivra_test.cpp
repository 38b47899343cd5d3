// `installer mivra`: the operator's console commands, on the real engine of DOCKER_HOST for an installed stack.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "e2e/run_installer.h"
#include "support/files.h"
#include "support/local_engine.h"
#include "support/scratch_dir.h"

namespace mivra {
namespace {

namespace fs = std::filesystem;
using mivra::testing::RunInstaller;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kLink = "https://panel.test/auth/once?user=admin@panel.test&token=t1";

class MivraCommandTest : public ::testing::Test {
 protected:
  // Runs the installer with /usr/local of the test, which holds `config` as the installation's configuration
  // unless it is empty, and the engine of the test's DOCKER_HOST.
  core::RunOutcome run(const std::vector<std::string>& args, const std::string& config = "") {
    fs::create_directories(dir_ / "usr-local/mivra/config");
    if (!config.empty()) testing::WriteFile(dir_ / "usr-local/mivra/config/config.yml", config);
    // An empty registry alias: loading the configuration sends no DNS query.
    std::vector<std::string> env = {"MIVRA_REGISTRY_ALIAS="};
    if (const char* host = std::getenv("DOCKER_HOST")) env.push_back(std::string("DOCKER_HOST=") + host);
    return RunInstaller(args, env, {{dir_ / "usr-local", "/usr/local"}});
  }
  // The log the last run wrote.
  static std::string log() {
    return testing::ReadFile(fs::temp_directory_path() / ("mivra-e2e-" + std::to_string(::getpid())) /
                             "mivra/installer.log");
  }

  testing::ScratchDir dir_;
};

TEST_F(MivraCommandTest, WithoutFlagsDoesNothingAndReadsNoConfiguration) {
  const core::RunOutcome nothing = run({"mivra"}, "docker: [unreadable");
  EXPECT_EQ(nothing.status, 0) << nothing.output;
  EXPECT_EQ(nothing.output, "");
  EXPECT_EQ(run({"mivra", "extra"}).status, 0);
}

TEST_F(MivraCommandTest, AWrongFlagPrintsTheSetsUsage) {
  const core::RunOutcome wrong = run({"mivra", "-unknown"});
  EXPECT_EQ(wrong.status, 2) << wrong.output;
  EXPECT_THAT(wrong.output, HasSubstr("flag provided but not defined: -unknown"));
  EXPECT_THAT(wrong.output, HasSubstr("Usage of mivra:"));
  EXPECT_THAT(wrong.output, HasSubstr("get login URL"));
  EXPECT_THAT(wrong.output, HasSubstr("check update"));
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

TEST_F(MivraCommandTest, PrintsTheLoginLinkOfTheInstalledStack) {
  MIVRA_REQUIRE_ENGINE();
  testing::StackContainers stack("t-engine-e2e");
  stack.Start("api", testing::kApiImage);
  const std::string config = "docker:\n  stack_name: t-engine-e2e\n  service_name_api: t-engine-e2e_api\n";

  const core::RunOutcome login = run({"mivra", "-login", "-check-update"}, config);
  EXPECT_EQ(login.status, 0) << login.output;
  EXPECT_THAT(login.output, EndsWith("\n" + std::string(kLink) + "\n"));
  EXPECT_THAT(login.output, Not(HasSubstr("no new updates")));
  EXPECT_THAT(log(), Not(HasSubstr("token=")));

  const core::RunOutcome check = run({"mivra", "-check-update"}, config);
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_THAT(check.output, EndsWith("\nno new updates\n"));
}

}  // namespace
}  // namespace mivra
