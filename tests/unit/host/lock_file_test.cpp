/*
 * Checks file locking against a lock held by another process, both the single try of LockFile and
 * the timed wait of WaitUnlockFile. The wait returns true when the caller may go on and false when
 * it may not, and since the boolean does not say why, the tests also read the log. Each test works
 * on a file of its own in a scratch directory. The last test adds a watcher thread that acts only
 * after the log shows a failed first try.
 */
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
    // The file is named after the running test, so no two tests here share a lock.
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
    // The call returns with EAGAIN instead of blocking; once the holder's block ends, the same
    // descriptor can take the lock.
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
  // A missing file counts as unlocked, and the wait must not create it while looking.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(LockFileTest, WaitingForALockHeldByAnotherProcess) {
  // What happens once the wait has failed its first try: nothing, the holder lets go, or the caller cancels.
  enum class OnceWaiting { Nothing, Release, Cancel };
  struct Case {
    std::string name;
    bool cancelled_before;
    std::chrono::seconds limit;
    OnceWaiting once_waiting;
    bool proceeds;
    std::string logged;
  };
  // A context that ended beforehand lets the caller proceed despite the held lock, while
  // cancelling during the wait does not. The 60-second limits leave room for the release or the
  // cancel to end the wait first.
  const Case cases[] = {
      {"context already ended", true, 5s, OnceWaiting::Nothing, true, "provided context has error: context canceled"},
      {"held past the limit", false, 1s, OnceWaiting::Nothing, false, "failed to acquire lock \"" + path_ + "\""},
      {"released while waiting", false, 60s, OnceWaiting::Release, true, "failed to acquire lock \"" + path_ + "\""},
      {"cancelled while waiting", false, 60s, OnceWaiting::Cancel, false, "canceled waiting to lock \"" + path_ + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The watcher and the check of c.logged both search the log, so text left from the previous
    // case would set them off wrongly.
    testing::ClearTestLog();
    testing::LockHolder holder(path_);
    ASSERT_TRUE(holder.Held());
    const core::Context context = background_.WithCancel();
    if (c.cancelled_before) context.Cancel();
    // A context separate from the one under test lets the loop stop the watcher without affecting
    // the wait.
    const core::Context watching = background_.WithCancel();
    // The thread uses the holder and both contexts by reference, so it is declared after them and
    // joined before they go away.
    std::jthread watcher([&] {
      if (c.once_waiting == OnceWaiting::Nothing) return;
      // Seeing this message means the first try has failed, so the release or cancel falls within
      // the wait and not before it.
      const auto seen = core::Poll(watching, 10ms, 60s, [] {
        return testing::TestLogContents().find("failed to acquire lock") != std::string::npos;
      });
      if (seen != core::PollOutcome::Satisfied) return;
      if (c.once_waiting == OnceWaiting::Release) holder.Release();
      if (c.once_waiting == OnceWaiting::Cancel) context.Cancel();
    });
    const auto started = core::Clock::now();
    EXPECT_EQ(WaitUnlockFile(context, c.limit, path_), c.proceeds);
    // If the wait returns without logging the message, this ends the watcher's polling, which
    // could otherwise hold up the join for 60 seconds.
    watching.Cancel();
    watcher.join();
    EXPECT_THAT(testing::TestLogContents(), HasSubstr(c.logged));
    if (c.once_waiting == OnceWaiting::Nothing && !c.proceeds) {
      // Only a lower bound is checked, so a slow machine cannot fail the test: with a limit of 1s,
      // giving up sooner is the error.
      EXPECT_GE(core::Clock::now() - started, c.limit) << "a lock held throughout is waited for up to the limit";
    }
  }
}

}  // namespace
}  // namespace mivra::host
