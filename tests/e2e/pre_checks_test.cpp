// The pre-checks as operators meet them: the list an installation stops with, and -preflight's report,
// on a host whose os-release names a distribution the installation does not support.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/exec.h"
#include "e2e/run_installer.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace mivra {
namespace {

namespace fs = std::filesystem;
using mivra::testing::RunInstaller;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// SetUp only writes the replacement system files; they take effect when run() mounts them over the
// real ones, so each run in a test sees the same unsupported host.
class PreChecksCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ID and VERSION_ID are the values that come back in the expected messages as "debian" "12".
    testing::WriteFile(dir_ / "os-release",
                       "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n");
    // No resolver answers on loopback here, and the hostname below is an address, so no name is looked up.
    testing::WriteFile(dir_ / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  }

  // Runs the installer with `args` on the unsupported host, optionally under `wrapper`.
  core::RunOutcome run(std::vector<std::string> args, const std::vector<std::string>& wrapper = {}) const {
    args.insert(args.end(), {"-hostname", "192.0.2.10"});
    // Nothing creates this socket, so the runs find no engine even on a machine that has one.
    return RunInstaller(args, {"MIVRA_PUBLIC_RESOLVER=127.0.0.1", "DOCKER_HOST=unix://" + (dir_ / "no-engine.sock")},
                        {{dir_ / "os-release", "/etc/os-release"}, {dir_ / "resolv.conf", "/etc/resolv.conf"}},
                        wrapper);
  }

  testing::ScratchDir dir_;
};

TEST_F(PreChecksCommandTest, TheInstallationListsTheFailedPreChecksAndStops) {
  const core::RunOutcome installed = run({"-admin-email", "admin@example.com", "-accept-eula"});
  EXPECT_EQ(installed.status, 1) << installed.output;
  // The OS entry must come directly after the heading, so another failed check listed before it
  // would break the match.
  EXPECT_THAT(installed.output, HasSubstr("Installation pre-checks were not passed:\n- the current OS version is not "
                                          "supported: \"debian\" \"12\"\n"));
  EXPECT_THAT(installed.output, Not(HasSubstr("not available in this build")));
}

TEST_F(PreChecksCommandTest, PreflightReportsEveryCheckAsTextAndJson) {
  const core::RunOutcome text = run({"-preflight"});
  EXPECT_EQ(text.status, 1) << text.output;
  // The spaces are matched loosely so that column widths may change, and the fix may be any single
  // non-empty line.
  EXPECT_THAT(text.output, ContainsRegex("\nFAIL +os +measured: debian 12 [^\n]*\n +error: the current OS version is "
                                         "not supported: \"debian\" \"12\"\n +fix: [^\n]+\n"));
  EXPECT_THAT(text.output, ContainsRegex("(^|\n)ok +installed "));
  EXPECT_THAT(text.output, ContainsRegex("\nok +dns +measured: 192.0.2.10 is an IP address"));
  // How many checks fail depends on the machine, for example on its memory and ports, so only the
  // total of 10 is fixed. It must equal the number of ids in the JSON test below.
  EXPECT_THAT(text.output, ContainsRegex("\npreflight failed: [0-9]+ of 10 checks failed$"));
  EXPECT_FALSE(fs::exists(testing::InstallerLogRoot() / "mivra")) << "the report writes no log";

  const core::RunOutcome json = run({"-preflight", "-format", "json"});
  EXPECT_EQ(json.status, 1);
  // The last argument turns exceptions off: bad JSON gives a discarded value, which the next line
  // reports together with the raw output.
  const auto document = nlohmann::json::parse(json.output, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << json.output;
  EXPECT_EQ(document.at("ok"), false);
  std::vector<std::string> ids;
  for (const auto& check : document.at("checks")) {
    ids.push_back(check.at("id"));
    for (const char* key : {"measured", "required", "message", "fix"}) EXPECT_TRUE(check.at(key).is_string());
  }
  // Compares the order as well as the names. The lookups by position, 0 for root and 1 for os,
  // depend on it.
  EXPECT_EQ(ids, (std::vector<std::string>{"root", "os", "kernel", "installed", "virtualization", "ports", "memory",
                                           "disk", "docker", "dns"}));
  const auto& os = document.at("checks").at(1);
  EXPECT_EQ(os.at("ok"), false);
  EXPECT_EQ(os.at("message"), "the current OS version is not supported: \"debian\" \"12\"");
  EXPECT_NE(os.at("fix"), "");
}

TEST_F(PreChecksCommandTest, PreflightRunsWithoutRootAndReportsTheRootCheck) {
  // RunInstaller places the wrapper after its mount commands, so the mounts are still made with
  // the test's own rights and only the installer runs as user 65534.
  const core::RunOutcome json =
      run({"-preflight", "-format", "json"}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(json.status, 1) << json.output;
  const auto document = nlohmann::json::parse(json.output, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << json.output;
  const auto& root = document.at("checks").at(0);
  EXPECT_EQ(root.at("id"), "root");
  EXPECT_EQ(root.at("ok"), false);
  EXPECT_EQ(root.at("message"), "the installer was executed under a non-root user");
  EXPECT_FALSE(fs::exists(testing::InstallerLogRoot() / "mivra"));
}

}  // namespace
}  // namespace mivra
