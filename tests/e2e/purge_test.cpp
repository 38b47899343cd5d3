// installer -purge against the bench engine, with the host's fixed paths bound to scratch directories,
// the fake service manager and recording shims for systemctl and logrotate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/run_installer.h"
#include "support/docker_bench.h"
#include "support/fake_systemd.h"
#include "support/local_swarm.h"
#include "support/scratch_dir.h"
#include "support/shims.h"

namespace mivra {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Also the prefix of the volume names and of the cleanup at the end, so all of the test's objects
// share it.
constexpr const char* kStack = "purge-e2e";
// Must be, character for character, the line that the purge looks for in .bash_profile.
constexpr const char* kProfileLine = "[ ! -s ~/.mivra_banner ] || cat ~/.mivra_banner";
// Each key gives a configuration entry and a volume: "certs" becomes host_vol_name_certs with the
// value purge-e2e_vol_certs.
const std::vector<std::string> kVolumeKeys = {"misc",     "certs",    "redis",      "public",
                                              "rabbitmq", "influxdb", "iso_images", "postgresql"};

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// shows that the file exists.
std::string readFile(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// An installation laid out in scratch directories that a run sees as /usr/local, /etc/systemd/system,
// /etc/logrotate.d and /root: the configuration (stack kStack, its volumes named kStack_vol_<key>, one
// administrator, the log directory /root/logs), the storage and program directories, the unit, the log rotation file
// and the banner.
class PurgeBenchTest : public testing::DockerBenchTest {
 protected:
  void SetUp() override {
    DockerBenchTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked here
    // before going on.
    if (IsSkipped()) return;
    MIVRA_REQUIRE_PEER(testing::ShimsMissing());
    MIVRA_REQUIRE_PEER(manager_.Start(scratch_ / "systemd", {"mivra-update.service=done"}));
    ASSERT_FALSE(HasFailure());
    // The log directory, which a storage directory shares, lives in the home directory here.
    std::string yaml =
        "admins:\n- email: admin@purge.test\nstorage:\n  log_files: /root/logs\n  misc_files: /root/logs\n"
        "docker:\n  stack_name: " +
        std::string(kStack) + "\n";
    // The entries are indented to fall under "docker:", which therefore has to stay the last
    // section of the text above.
    for (const std::string& key : kVolumeKeys) yaml += "  host_vol_name_" + key + ": " + volume(key) + "\n";
    fs::create_directories(local_ / "mivra/config");
    std::ofstream(local_ / "mivra/config/config.yml") << yaml;
    for (const char* dir : {"mivra/bin", "mivra/certs", "mivra/postgresql/12/data", "mivra/backup"}) {
      fs::create_directories(local_ / dir);
    }
    std::ofstream(local_ / "mivra/bin/installer") << "binary\n";
    fs::create_directories(units_);
    std::ofstream(units_ / "mivra-update.service") << "[Unit]\n";
    fs::create_directories(logrotate_);
    std::ofstream(logrotate_ / "installer-update") << "/var/log/mivra/*.log {\n}\n";
    fs::create_directories(home_ / "logs");
    // Both log_files and misc_files name this directory. The purge removes storage directories but
    // must keep the logs, so this file has to survive.
    std::ofstream(home_ / "logs/update.log") << "kept\n";
    std::ofstream(home_ / ".mivra_banner") << "banner\n";
    // The blank line belongs to what the purge takes out: only "export A=1" and its newline may
    // remain.
    std::ofstream(home_ / ".bash_profile") << "export A=1\n\n" << kProfileLine << "\n";
  }

  // Deploys the stack and creates its volumes on a one-node swarm.
  void deployStack() {
    // A failed assertion leaves only this helper, not the test, which is why callers check
    // HasFailure() right after it.
    ASSERT_TRUE(testing::SwarmSession::Ensure());
    const fs::path file = scratch_ / "stack.yml";
    std::ofstream(file) << "version: \"3.7\"\nservices:\n  web:\n    image: " << testing::kBenchBusyboxImage
                        << "\n    command: [\"sleep\", \"3600\"]\n";
    const core::CapturedRun deployed = testing::BenchDocker({"stack", "deploy", "-c", file.string(), kStack});
    ASSERT_FALSE(deployed.error) << deployed.std_err;
    // The stack file declares no volumes, so they are created here under the names the
    // configuration lists.
    for (const std::string& key : kVolumeKeys) {
      const core::CapturedRun created = testing::BenchDocker({"volume", "create", volume(key)});
      ASSERT_FALSE(created.error) << created.std_err;
    }
  }

  static std::string volume(const std::string& key) { return std::string(kStack) + "_vol_" + key; }
  static bool volumeExists(const std::string& key) {
    return !testing::BenchDocker({"volume", "inspect", volume(key)}).error;
  }

  core::RunOutcome purge(const std::vector<std::string>& env = {}) {
    // The installer talks to the fake service manager, and HOME leads to the mounted home
    // directory, where the banner and the profile are. Entries from `env` come after these.
    std::vector<std::string> all = {"MIVRA_SYSTEMD_ADDRESS=unix:path=" + (scratch_ / "systemd"), "HOME=/root"};
    all.insert(all.end(), env.begin(), env.end());
    return testing::RunInstaller({"-purge"}, all,
                                 {{local_.string(), "/usr/local"},
                                  {units_.string(), "/etc/systemd/system"},
                                  {logrotate_.string(), "/etc/logrotate.d"},
                                  {home_.string(), "/root"}});
  }

  testing::SwarmSession swarm_;
  testing::Shims shims_;
  // Must be declared before the paths below, whose initializers use it: members are initialized in
  // the order of their declaration.
  testing::ScratchDir scratch_;
  testing::FakeSystemd manager_;
  fs::path local_ = scratch_ / "local";
  fs::path units_ = scratch_ / "units";
  fs::path logrotate_ = scratch_ / "logrotate.d";
  fs::path home_ = scratch_ / "home";
};

TEST_F(PurgeBenchTest, RemovesTheInstallationAndThenFindsNone) {
  deployStack();
  ASSERT_FALSE(HasFailure());

  const core::RunOutcome run = purge();
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("purge installation"));
  // The whole list is compared, so the order counts (stop first, then disable) and any further
  // recorded call fails the test.
  EXPECT_EQ(shims_.Lines(),
            (std::vector<std::string>{"StopUnit mivra-update.service", "systemctl disable mivra-update.service"}));
  EXPECT_FALSE(fs::exists(local_ / "mivra"));
  EXPECT_TRUE(fs::exists(local_)) << "only the installation's own directory goes";
  EXPECT_FALSE(fs::exists(units_ / "mivra-update.service"));
  EXPECT_FALSE(fs::exists(logrotate_ / "installer-update"));
  EXPECT_FALSE(fs::exists(home_ / ".mivra_banner"));
  EXPECT_EQ(readFile(home_ / ".bash_profile"), "export A=1\n");
  EXPECT_TRUE(fs::exists(home_ / "logs/update.log")) << "the log directory stays";
  for (const std::string& key : kVolumeKeys) EXPECT_FALSE(volumeExists(key)) << key;
  // The purge also takes the node out of the swarm that deployStack set up.
  EXPECT_FALSE(testing::SwarmSession::Active());

  // The first purge deleted the configuration, so this one finds nothing to do. That counts as
  // success here, whereas -reconfigure exits with 1 on the same message.
  const core::RunOutcome again = purge();
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_THAT(again.output, HasSubstr(R"(can't find installation by config: "/usr/local/mivra/config/config.yml")"));
  EXPECT_THAT(again.output, Not(HasSubstr("purge installation")));
}

TEST_F(PurgeBenchTest, AFailedStackRemovalLeavesStorageDirectoriesAndSwarm) {
  deployStack();
  ASSERT_FALSE(HasFailure());

  // Only the installer is pointed at a socket that does not exist. The test's own docker calls
  // still reach the bench engine, so the checks below see the real volumes and swarm.
  const core::RunOutcome run = purge({"DOCKER_HOST=unix://" + (scratch_ / "no-engine.sock")});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr(std::string("failed to remove docker stack \"") + kStack + "\""));
  EXPECT_THAT(run.output, HasSubstr("failed to purge installation: "));
  // The stack goes first, and its failure stops the purge before data is touched. With the
  // configuration still in place, the installation can be found again by a later purge.
  EXPECT_TRUE(fs::exists(local_ / "mivra/postgresql/12/data"));
  EXPECT_TRUE(fs::exists(local_ / "mivra/config/config.yml"));
  EXPECT_TRUE(fs::exists(home_ / ".mivra_banner"));
  for (const std::string& key : kVolumeKeys) EXPECT_TRUE(volumeExists(key)) << key;
  EXPECT_TRUE(testing::SwarmSession::Active());
  // The failed purge left its objects on the shared engine. The prefix purge-e2e_ covers the
  // stack's service as well as the volumes.
  testing::RemoveBenchObjects(std::string(kStack) + "_");
}

}  // namespace
}  // namespace mivra
