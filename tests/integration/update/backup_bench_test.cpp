#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"
#include "core/error.h"
#include "docker/container_pause.h"
#include "support/docker_bench.h"
#include "support/scratch_dir.h"
#include "support/test_log.h"
#include "update/backup.h"

namespace mivra::update {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A stack of a database and a cache container on the bench, and an installation in a scratch directory.
class BackupBenchTest : public testing::DockerBenchTest {
 protected:
  void SetUp() override {
    DockerBenchTest::SetUp();
    if (IsSkipped()) return;
    database_ = stack_.Start("postgresql", std::string(testing::kBenchBusyboxImage), {"sleep", "600"});
    cache_ = stack_.Start("redis", std::string(testing::kBenchBusyboxImage), {"sleep", "600"});
    ASSERT_FALSE(database_.empty() || cache_.empty());
    conf_.Docker.StackName = stack_.Stack();
    conf_.Docker.ServiceNamePostgreSql = stack_.Service("postgresql");
    conf_.Docker.ServiceNameRedis = stack_.Service("redis");
  }

  // Seconds since the epoch, as `docker events` takes them.
  static std::string Now() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::duration<double>>(now).count());
  }
  // The pause and unpause events of the stack's containers since `since`, one "<name> <action>" a line.
  std::string PauseEvents(const std::string& since) {
    const core::CapturedRun run = testing::BenchDocker(
        {"events", "--since", since, "--until", Now(), "--filter", "type=container", "--filter", "event=pause",
         "--filter", "event=unpause", "--filter", "label=com.docker.stack.namespace=" + stack_.Stack(), "--format",
         "{{.Actor.Attributes.name}} {{.Action}}"});
    EXPECT_FALSE(run.error) << run.std_err;
    return run.std_out;
  }
  // Whether the container is frozen now.
  static bool Paused(const std::string& id) {
    const core::CapturedRun run = testing::BenchDocker({"inspect", "--format", "{{.State.Paused}}", id});
    EXPECT_FALSE(run.error) << run.std_err;
    return run.std_out.starts_with("true");
  }
  // The events of one freeze and thaw of the database container.
  std::string DatabaseFrozenOnce() {
    const std::string name = stack_.Service("postgresql") + ".1.task1";
    return name + " pause\n" + name + " unpause\n";
  }

  testing::BenchStack stack_{"mivra-backup-bench"};
  testing::ScratchDir scratch_;
  config::Config conf_ = config::GetDefaults();
  std::string database_;
  std::string cache_;
};

TEST_F(BackupBenchTest, ServiceIsFrozenForTheActionAndThawedOnEveryPath) {
  const std::string since = Now();
  bool frozen_inside = false;
  auto done = docker::WithServicePaused(stack_.Stack(), stack_.Service("postgresql"), [&]() -> core::Result<void> {
    frozen_inside = Paused(database_) && !Paused(cache_);
    return {};
  });
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_TRUE(frozen_inside);
  EXPECT_FALSE(Paused(database_));

  auto failed = docker::WithServicePaused(stack_.Stack(), stack_.Service("postgresql"), []() -> core::Result<void> {
    return std::unexpected(core::Error("copy failed"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "copy failed");
  EXPECT_FALSE(Paused(database_));
  EXPECT_EQ(PauseEvents(since), DatabaseFrozenOnce() + DatabaseFrozenOnce());
}

TEST_F(BackupBenchTest, BackupFreezesTheDatabaseForItsCopyAlone) {
  conf_.App.BackupDir = scratch_ / "backup";
  conf_.App.BinDir = scratch_ / "bin";
  conf_.App.ConfigDir = scratch_ / "config";
  conf_.Storage.RedisFiles = scratch_ / "redis";
  conf_.Storage.PostgreSqlFiles = scratch_ / "postgresql/12/data";
  for (const std::string& dir : {conf_.App.BinDir, conf_.Storage.RedisFiles, conf_.Storage.PostgreSqlFiles}) {
    fs::create_directories(dir);
  }
  std::ofstream(conf_.Storage.PostgreSqlFiles + "/PG_VERSION") << "12\n";
  std::ofstream(conf_.Storage.RedisFiles + "/dump.rdb") << "cache";
  testing::ClearTestLog();
  const std::string since = Now();

  ASSERT_TRUE(BackupOf(conf_, "1.0.0").has_value());

  EXPECT_EQ(PauseEvents(since), DatabaseFrozenOnce());
  EXPECT_FALSE(Paused(database_));
  EXPECT_TRUE(fs::exists(conf_.App.BackupDir + "/1.0.0/latest/data/PG_VERSION"));
  EXPECT_TRUE(fs::exists(conf_.App.BackupDir + "/1.0.0/latest/redis/dump.rdb"));
  EXPECT_THAT(testing::TestLogContents(), HasSubstr(" were paused for "));
}

}  // namespace
}  // namespace mivra::update
