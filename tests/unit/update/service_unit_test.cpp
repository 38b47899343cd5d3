// The update service's unit and log rotation files in scratch directories, with recording shims for
// systemctl and logrotate and the fake service manager for the stop.
#include "update/service_unit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/fake_systemd.h"
#include "support/missing_peer.h"
#include "support/scratch_dir.h"
#include "support/shims.h"
#include "support/test_log.h"

namespace mivra::update {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A file that cannot be opened gives an empty string and no error, so a missing file appears as a
// content mismatch.
std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A unit directory, a logrotate drop-in directory and configuration, and an executable in a scratch
// directory; the shims record systemctl and logrotate; the service manager's address names no socket
// unless a test starts the fake there.
class ServiceUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because the tests rely on the shims standing in for the system's own commands.
    MIVRA_REQUIRE_PEER(testing::ShimsMissing());
    testing::ClearTestLog();
    fs::create_directories(scratch_ / "units");
    fs::create_directories(scratch_ / "logrotate.d");
    std::ofstream(scratch_ / "installer") << "#!/bin/sh\n";
    // Takes away the execute bits, so finding 0755 after ServiceCreate proves that it set the mode
    // itself.
    fs::permissions(executable_, fs::perms::owner_read | fs::perms::owner_write);
    ::setenv("MIVRA_SYSTEMD_ADDRESS", ("unix:path=" + socket_).c_str(), 1);
  }
  void TearDown() override { ::unsetenv("MIVRA_SYSTEMD_ADDRESS"); }

  [[nodiscard]] std::string unitFile() const { return scratch_ / "units/mivra-update.service"; }
  [[nodiscard]] std::string dropIn() const { return scratch_ / "logrotate.d/installer-update"; }

  // Has to stay ahead of the members below: they are initialized in declaration order, and the
  // paths and host_ are built from it.
  testing::ScratchDir scratch_;
  testing::Shims shims_;
  std::string executable_ = scratch_ / "installer";
  std::string socket_ = scratch_ / "systemd";
  config::Config conf_ = config::GetDefaults();
  ServiceHost host_{scratch_ / "units", {scratch_ / "logrotate.d", scratch_ / "logrotate.conf"}, core::Local()};
};

TEST_F(ServiceUnitTest, CreateWritesTheUnitAndTheLogRotation) {
  const auto created = ServiceCreate(conf_, executable_, host_);
  ASSERT_TRUE(created.has_value()) << created.error().Message();

  std::string unit = readFile(unitFile());
  // The unit names the executable by its scratch path, which differs between runs, so it is
  // exchanged for the path in the fixture file. Only the first occurrence is replaced, and if the
  // path is absent, replace throws std::out_of_range.
  unit.replace(unit.find(executable_), executable_.size(), "/usr/local/mivra/bin/installer");
  EXPECT_EQ(unit, readFile(std::string(std::getenv("MIVRA_TEST_TOOLS")) + "/../fixtures/update/mivra-update.service"));
  EXPECT_EQ(fs::status(executable_).permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(readFile(dropIn()),
            "/var/log/mivra/*.log {\ndaily\nmissingok\nrotate 30\ncompress\ndelaycompress\ncopytruncate\n}\n");
  // The whole call list is compared, so this also shows that creating the service runs no
  // systemctl command.
  EXPECT_THAT(shims_.Lines(), ElementsAre("logrotate " + (scratch_ / "logrotate.conf")));
}

TEST_F(ServiceUnitTest, CreateWritesTheUnitWhenTheLogRotationFails) {
  // Makes the configuration test fail. Log rotation is secondary: the failure is only logged, and
  // creation still succeeds with the unit written.
  shims_.SetExits("logrotate", {1});
  const auto created = ServiceCreate(conf_, executable_, host_);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_TRUE(fs::exists(unitFile()));
  EXPECT_THAT(testing::TestLogContents(),
              HasSubstr("failed to create logrotate config: failed to test logrotate config"));
}

TEST_F(ServiceUnitTest, CreateFailsOnAMissingExecutable) {
  const auto created = ServiceCreate(conf_, scratch_ / "missing", host_);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().Message(), "chmod " + (scratch_ / "missing") + ": no such file or directory");
  // The mode is set before the unit is written, so a missing executable leaves no unit pointing at
  // it.
  EXPECT_FALSE(fs::exists(unitFile()));
}

TEST_F(ServiceUnitTest, RemoveWithoutAUnitFileCallsNothing) {
  // The drop-in's survival shows that removal ends early when there is no unit file, before it
  // reaches the log rotation.
  std::ofstream(dropIn()) << "kept\n";
  const auto removed = ServiceRemove(conf_, host_);
  ASSERT_TRUE(removed.has_value()) << removed.error().Message();
  EXPECT_THAT(shims_.Lines(), IsEmpty());
  EXPECT_TRUE(fs::exists(dropIn()));
}

struct RemoveCase {
  const char* name;
  const char* outcome;        // how the fake manager ends the stop job
  int disable_exit;           // exit status of systemctl disable
  const char* rotation_name;  // the log rotation's file name
  std::vector<std::string> calls;
  const char* error;   // empty for success
  const char* logged;  // an error line of the log; empty for none
  bool files_left;     // the unit file and the drop-in are still there
};

// GoogleTest finds this by name and prints the case's name in failure messages instead of the
// struct's raw bytes.
void PrintTo(const RemoveCase& c, std::ostream* out) { *out << c.name; }

class ServiceRemoveTest : public ServiceUnitTest, public ::testing::WithParamInterface<RemoveCase> {};

// The fake manager's stop and the systemctl shim's call appear in the same list, so comparing it
// also checks that the stop comes before the disable.
const std::vector<std::string> kStop = {"StopUnit mivra-update.service"};
const std::vector<std::string> kStopDisable = {"StopUnit mivra-update.service",
                                               "systemctl disable mivra-update.service"};

TEST_P(ServiceRemoveTest, StopsDisablesThenRemovesTheFiles) {
  const RemoveCase& c = GetParam();
  testing::FakeSystemd manager;
  const std::string missing = manager.Start(socket_, {std::string("mivra-update.service=") + c.outcome});
  MIVRA_REQUIRE_PEER(missing);
  // Ends the test here if starting the fake already recorded a failure, since the results below
  // would then mean nothing.
  ASSERT_FALSE(HasFailure());
  // Changes only the configured name, while dropIn() keeps its path. With "../installer-update"
  // the name is rejected and the file written below has to stay.
  conf_.UpdateService.LogRotation.Name = c.rotation_name;
  std::ofstream(unitFile()) << "[Unit]\n";
  std::ofstream(dropIn()) << "kept\n";
  shims_.SetExits("systemctl", {c.disable_exit});

  const auto removed = ServiceRemove(conf_, host_);
  if (std::string(c.error).empty()) {
    EXPECT_TRUE(removed.has_value()) << removed.error().Message();
  } else {
    ASSERT_FALSE(removed.has_value());
    EXPECT_THAT(removed.error().Message(), HasSubstr(c.error));
  }
  EXPECT_EQ(shims_.Lines(), c.calls);
  if (std::string(c.logged).empty()) {
    // A plain success must log no error at all, whereas a failure that is returned is checked
    // through its message above.
    EXPECT_THAT(testing::TestLogContents(), Not(HasSubstr("level=error")));
  } else {
    EXPECT_THAT(testing::TestLogContents(), HasSubstr(c.logged));
  }
  // Both files share one flag because they stay or go together in every case.
  EXPECT_EQ(fs::exists(unitFile()), c.files_left);
  EXPECT_EQ(fs::exists(dropIn()), c.files_left);
}

// Each failure shows where removal stops. A failed stop leaves systemctl uncalled, and a failed
// disable keeps both files. A rejected rotation name is only logged, so the call reports success
// although both files remain. The case names become part of the test names, so they may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Steps, ServiceRemoveTest,
    ::testing::Values(
        RemoveCase{"removed", "done", 0, "installer-update", kStopDisable, "", "", false},
        RemoveCase{"stop_fails", "failed", 0, "installer-update", kStop,
                   R"(failed to stop "mivra-update.service" systemd job 102 return: failed)", "", true},
        RemoveCase{"disable_fails", "done", 1, "installer-update", kStopDisable,
                   "failed to execute 'systemctl disable mivra-update.service': ", "", true},
        RemoveCase{"rotation_fails", "done", 0, "../installer-update", kStopDisable,
                   R"(invalid logrotate config name "../installer-update")",
                   R"(failed to remove logrotate config: invalid logrotate config name "../installer-update")", true}),
    [](const ::testing::TestParamInfo<RemoveCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace mivra::update
