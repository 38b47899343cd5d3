#include "host/lock_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/lock_holder.h"
#include "support/test_log.h"

namespace mivra::host {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ClearTestLog();
    dir_ = std::filesystem::path(testing::TestLogDirectory()).parent_path() / "locks";
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / ::testing::UnitTest::GetInstance()->current_test_info()->name()).string();
    std::ofstream(path_).put('\n');
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string path_;
  core::Context background_ = core::Context::Background();
};

TEST_F(LockFileTest, LockFileReportsAnotherProcessesLockAsEagain) {
  const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    testing::LockHolder holder(path_);
    ASSERT_TRUE(holder.Held());
    auto locked = LockFile(fd);
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().Errno(), EAGAIN);
  }
  EXPECT_TRUE(LockFile(fd).has_value());
  EXPECT_TRUE(UnlockFile(fd).has_value());
  ::close(fd);
}

TEST_F(LockFileTest, ProceedsAtOnceWhenNothingHoldsTheLock) {
  EXPECT_TRUE(WaitUnlockFile(background_, 5s, path_));
  const std::string log = testing::TestLogContents();
  EXPECT_THAT(log, HasSubstr("wait to unlock \"" + path_ + "\" for 5 seconds"));
  EXPECT_THAT(log, Not(HasSubstr("failed to acquire lock")));

  // The lock was only tried: another process can take it right after.
  testing::LockHolder holder(path_);
  EXPECT_TRUE(holder.Held());
}

TEST_F(LockFileTest, ProceedsWithoutWaitingWhenTheFileIsMissing) {
  const std::string missing = (dir_ / "missing").string();
  EXPECT_TRUE(WaitUnlockFile(background_, 5s, missing));
  EXPECT_THAT(testing::TestLogContents(), HasSubstr("lock file doesn't exists: \"" + missing + "\""));
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(LockFileTest, ProceedsWhenTheContextHasAlreadyEnded) {
  testing::LockHolder holder(path_);
  const core::Context cancelled = background_.WithCancel();
  cancelled.Cancel();
  EXPECT_TRUE(WaitUnlockFile(cancelled, 5s, path_));
  EXPECT_THAT(testing::TestLogContents(), HasSubstr("provided context has error: context canceled"));
}

TEST_F(LockFileTest, GivesUpWhenTheLockIsHeldPastTheTimeout) {
  testing::LockHolder holder(path_);
  ASSERT_TRUE(holder.Held());
  const auto started = core::Clock::now();
  EXPECT_FALSE(WaitUnlockFile(background_, 1s, path_));
  EXPECT_GE(core::Clock::now() - started, 1s);
  EXPECT_THAT(testing::TestLogContents(), HasSubstr("failed to acquire lock \"" + path_ + "\""));
}

TEST_F(LockFileTest, GivesUpWhenCancelledWhileWaiting) {
  testing::LockHolder holder(path_);
  const core::Context cancellable = background_.WithCancel();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancellable.Cancel();
  });
  EXPECT_FALSE(WaitUnlockFile(cancellable, 60s, path_));
  EXPECT_THAT(testing::TestLogContents(), HasSubstr("canceled waiting to lock \"" + path_ + "\""));
}

TEST_F(LockFileTest, ProceedsOnceTheOtherProcessReleasesTheLock) {
  testing::LockHolder holder(path_);
  ASSERT_TRUE(holder.Held());
  std::jthread releaser([&] {
    std::this_thread::sleep_for(1500ms);
    holder.Release();
  });
  const auto started = core::Clock::now();
  EXPECT_TRUE(WaitUnlockFile(background_, 60s, path_));
  EXPECT_GE(core::Clock::now() - started, 1500ms);
  EXPECT_THAT(testing::TestLogContents(), HasSubstr("failed to acquire lock \"" + path_ + "\""));
}

}  // namespace
}  // namespace mivra::host
