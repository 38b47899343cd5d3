// Runs the built installer as operators do and checks what it prints and how it exits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core/exec.h"
#include "e2e/run_installer.h"
#include "support/docker_bench.h"

namespace mivra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using mivra::testing::RunInstaller;

// Used with regex_match, which needs the whole output to match, so a log line before or after the
// JSON fails the test. The date may be any non-empty text without quotes.
const std::regex kVersionLine(
    R"re(\{"Version":"\d+\.\d+\.\d+","CommitHash":"[0-9a-f]{40}","BuildNumber":"\d+","Date":"[^"]+"\})re");

TEST(InstallerTest, VersionIsOneJsonLine) {
  // The first element spells out its type so that the list's element type can be deduced; the bare
  // braces after it convert to it. With -update alone the installer exits 1 (see ExitStatuses), so
  // the second case shows that -version wins.
  for (const auto& args : {std::vector<std::string>{"-version"}, {"-version", "-update"}, {"-quiet", "-version"}}) {
    const core::RunOutcome run = RunInstaller(args);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(std::regex_match(run.output, kVersionLine)) << run.output;
  }
}

TEST(InstallerTest, HelpAndVersionNeverCreateTheLog) {
  for (const char* lang : {"LANG=C.UTF-8", "LANG=POSIX"}) {
    for (const auto& args : {std::vector<std::string>{"-h"}, {"-version"}, {"-version", "-format", "json"}}) {
      SCOPED_TRACE(std::string(lang) + " " + ::testing::PrintToString(args));
      const core::RunOutcome run = RunInstaller(args, {lang});
      EXPECT_EQ(run.status, 0) << run.output;
      // RunInstaller empties this directory before each run and mounts it as /var/log, so a
      // "mivra" entry could only come from the run just made.
      EXPECT_FALSE(fs::exists(testing::InstallerLogRoot() / "mivra"));
    }
  }
}

TEST(InstallerTest, ExitStatuses) {
  // `output` is a fragment that must occur in what the run prints, not the whole text.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  };
  // Status 2 stands for a command line that does not parse, such as -to as the last word with no
  // value after it; status 1 for one that parses but whose command fails. The -reconfigure case
  // mounts nothing over /usr/local, so it reads the machine's own directory and expects no
  // installation there.
  const Case cases[] = {
      {{"-h"}, 0, "Usage of "},
      {{"-letsencrypt", "-h"}, 0, "Usage of letsencrypt:"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-update", "-to"}, 2, "flag needs an argument: -to"},
      {{"-revert"}, 1, "failed to revert update: to version is empty"},
      {{"-update"}, 1, "failed to update: provided version to update is empty"},
      {{"-reconfigure"},
       1,
       R"(failed to reconfigure: can't find installation by config: "/usr/local/mivra/config/config.yml")"},
  };
  for (const Case& c : cases) {
    const core::RunOutcome run = RunInstaller(c.args);
    EXPECT_EQ(run.status, c.status) << ::testing::PrintToString(c.args) << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.output)) << ::testing::PrintToString(c.args);
  }
}

TEST(InstallerTest, JsonFormatAndQuietApplyToTheLog) {
  // The expected text stops right after the opening quote of the time, the one part that differs
  // between runs.
  const core::RunOutcome json = RunInstaller({"-format", "json", "-revert"});
  EXPECT_THAT(json.output,
              HasSubstr(R"({"level":"fatal","msg":"failed to revert update: to version is empty","time":")"));
  // The same failing command as above, so the exit status is the only sign of the failure left.
  const core::RunOutcome quiet = RunInstaller({"-quiet", "-revert"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.output, "") << "-quiet keeps log lines off the terminal";
}

TEST(InstallerTest, NewRsaKeysWritesA4096BitPair) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("mivra-keys-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const core::RunOutcome run =
      RunInstaller({"-new-rsa-keys", "-out-priv", (dir / "a").string(), "-out-pub", (dir / "b").string()});
  EXPECT_EQ(run.status, 0) << run.output;
  const auto check = [](std::vector<std::string> args) {
    return core::Local().ExecNoLog(core::Context::Background(), core::Command{"openssl", std::move(args)});
  };
  // -text prints the key size and -check adds the "RSA key ok" verdict, while -noout leaves the
  // key itself out of the output.
  const core::RunOutcome priv = check({"rsa", "-check", "-noout", "-text", "-in", (dir / "a").string()});
  EXPECT_EQ(priv.status, 0) << priv.output;
  EXPECT_THAT(priv.output, HasSubstr("Private-Key: (4096 bit, 2 primes)"));
  EXPECT_THAT(priv.output, HasSubstr("RSA key ok"));
  const core::RunOutcome pub = check({"pkey", "-pubin", "-noout", "-text", "-in", (dir / "b").string()});
  EXPECT_EQ(pub.status, 0) << pub.output;
  EXPECT_THAT(pub.output, HasSubstr("Public-Key: (4096 bit)"));

  // The directory "no" is never created, so saving the private key has to fail. This must run
  // before the cleanup below to test a missing subdirectory and not a missing parent.
  const core::RunOutcome missing = RunInstaller({"-new-rsa-keys", "-out-priv", (dir / "no" / "a").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.output, HasSubstr("failed to -new-rsa-keys: failed to save PEM private key"));
  fs::remove_all(dir);
}

TEST(InstallerTest, MakeExampleConfig) {
  const fs::path path = fs::temp_directory_path() / ("mivra-example-" + std::to_string(::getpid()) + ".yml");
  const core::RunOutcome run =
      RunInstaller({"-make-example-config", path.string()}, {"MIVRA_PUBLIC_RESOLVER=127.0.0.1"});
  EXPECT_EQ(run.status, 0) << run.output;
  std::ifstream file(path);
  std::vector<std::string> lines;
  // getline drops the line ends, and a newline after the last line adds no empty entry, so a file
  // of five terminated lines counts as 5.
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  EXPECT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines.back(), HasSubstr("host: 127.0.0.1"));
  fs::remove(path);

  // The parent directory does not exist. The expected text ends before the system's own reason,
  // which is left open.
  const core::RunOutcome failed =
      RunInstaller({"-make-example-config", "/nonexistent/dir/x.yml"}, {"MIVRA_PUBLIC_RESOLVER=127.0.0.1"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.output,
              HasSubstr("failed to create example config '/nonexistent/dir/x.yml': 'failed to save config: "));
}

TEST(InstallerTest, RussianUsage) {
  const core::RunOutcome run = RunInstaller({"-h"}, {"LANG=ru_RU.UTF-8"});
  EXPECT_THAT(run.output, HasSubstr("email администратора"));
}

TEST(InstallerTest, StaticBinaryRunsInAnEmptyRoot) {
  if (!INSTALLER_STATIC) GTEST_SKIP() << "this build links the installer dynamically";
  // -L makes `file` follow a symbolic link and describe the binary it leads to, not the link.
  const core::RunOutcome described =
      core::Local().ExecNoLog(core::Context::Background(), core::Command{"file", {"-L", INSTALLER_PATH}});
  EXPECT_THAT(described.output, HasSubstr("statically linked"));

  const fs::path root = fs::temp_directory_path() / ("mivra-chroot-" + std::to_string(::getpid()));
  // A leftover of an earlier process with the same id must go first, because copy_file throws when
  // its target exists.
  fs::remove_all(root);
  fs::create_directories(root / "var" / "log");
  fs::copy_file(INSTALLER_PATH, root / "installer");
  // The root holds the binary and an empty var/log, with no loader or shared libraries, so a
  // dynamically linked program could not start here. This calls chroot directly and not through
  // RunInstaller, so it sets its own time limit.
  const core::RunOutcome run =
      core::Local().ExecNoLog(core::Context::Background().WithTimeout(std::chrono::seconds(60)),
                              core::Command{"chroot", {root.string(), "/installer", "-version"}});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(std::regex_match(run.output, kVersionLine)) << run.output;
  fs::remove_all(root);
}

class InstallerDockerTest : public testing::DockerBenchTest {};

TEST_F(InstallerDockerTest, StaticBinaryRunsInAContainerHoldingOnlyTheBinary) {
  if (!INSTALLER_STATIC) GTEST_SKIP() << "this build links the installer dynamically";
  // One name serves the scratch directory, the image and the container, which keeps them unique to
  // this process.
  const std::string tag = "t-e2e-only-binary-" + std::to_string(::getpid());
  const fs::path dir = fs::temp_directory_path() / tag;
  fs::create_directories(dir / "root");
  fs::copy_file(INSTALLER_PATH, dir / "root" / "installer");
  // With -C the archive holds "installer" at its top level, which becomes /installer in the
  // imported image.
  const core::RunOutcome packed =
      core::Local().ExecNoLog(core::Context::Background(),
                              core::Command{"tar",
                                            {"--numeric-owner", "--owner=0", "--group=0", "-C", (dir / "root").string(),
                                             "-cf", (dir / "root.tar").string(), "installer"}});
  ASSERT_EQ(packed.status, 0) << packed.output;
  const std::string image = "localhost/" + tag + ":e2e";
  const core::CapturedRun imported = testing::BenchDocker({"import", (dir / "root.tar").string(), image});
  // Removed before the assertion, which would return from the test and leave the directory behind
  // on a failed import.
  fs::remove_all(dir);
  ASSERT_FALSE(imported.error) << imported.std_err;

  const core::CapturedRun run = testing::BenchDocker({"run", "--rm", "--name", tag, image, "/installer", "-version"});
  // The image goes before the checks for the same reason. --rm has already removed the container,
  // so nothing holds the image any more.
  testing::BenchDocker({"rmi", image});
  EXPECT_FALSE(run.error) << run.std_err;
  // Docker's standard output still carries the final newline, which the pattern does not allow, so
  // exactly one is cut off. The assertion also keeps size() - 1 from wrapping around on empty
  // output.
  ASSERT_TRUE(run.std_out.ends_with('\n')) << run.std_out << run.std_err;
  EXPECT_TRUE(std::regex_match(run.std_out.substr(0, run.std_out.size() - 1), kVersionLine)) << run.std_out;
}

}  // namespace
}  // namespace mivra
