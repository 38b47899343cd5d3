/*
 * Runs ServiceLoop on steps that record their calls, so the order of a cycle and the point where
 * it stops can be read from a list. RecordedSteps offers version 1.2.0 and fails the steps it was
 * told to fail, while the update condition is decided by checkChannelUpdateCondition itself. The
 * fixture sets the running version to 1.1.0, which that condition is measured against, and
 * collects crash reports in reports_.
 */
#include "update/service_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/build_info.h"
#include "core/logger.h"
#include "support/test_log.h"

namespace mivra::update {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The steps of a cycle, recording each call by name; a step named in `failing` fails with "<name> broke".
class RecordedSteps {
 public:
  explicit RecordedSteps(std::vector<std::string> failing, bool condition_enabled = true)
      : failing_(std::move(failing)), condition_enabled_(condition_enabled) {}

  // The returned functions hold a pointer to this object, so it has to outlive every loop that
  // uses them.
  ServiceLoopSteps Steps() {
    return ServiceLoopSteps{
        .download_and_update = [this] { return called("download"); },
        .check_update = [this](const core::Context&) -> core::Result<UpdateCheck> {
          if (auto checked = called("check"); !checked) return std::unexpected(checked.error());
          Channel channel;
          channel.Version = "1.2.0";
          channel.InstallerUrl = "https://127.0.0.1/installer";
          // The running version 1.1.0 is the upper end of this range and the full cycle still
          // expects an update, so the end is inclusive. The condition step records nothing, which
          // is why it is absent from the expected calls.
          channel.Condition.Enabled = condition_enabled_;
          channel.Condition.FromVersion = "1.0.0";
          channel.Condition.ToVersion = "1.1.0";
          return UpdateCheck{.channel = channel, .update_available = true};
        },
        .may_update = checkChannelUpdateCondition,
        .backup = [this](const std::string& version) { return called("backup " + version); },
        .self_update = [this](const core::Context&, const std::string& version,
                              const std::string& url) { return called("self-update " + version + " " + url); },
        .restart = [this](const core::Context&) { return called("restart"); },
    };
  }
  // The calls so far, in order.
  std::vector<std::string> Calls() {
    std::scoped_lock lock(mutex_);
    return calls_;
  }

 private:
  core::Result<void> called(const std::string& call) {
    std::scoped_lock lock(mutex_);
    // Recorded before the failure is decided, so a failing step counts among the calls: a failed
    // check gives two, download and check.
    calls_.push_back(call);
    // Cuts the arguments off, so "backup 1.1.0" is looked up as "backup". Without a space, find
    // returns npos and the whole text is the name.
    const std::string name = call.substr(0, call.find(' '));
    if (std::ranges::find(failing_, name) != failing_.end()) return std::unexpected(core::Error(name + " broke"));
    return {};
  }

  std::vector<std::string> failing_;
  bool condition_enabled_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A cycle of a program at 1.1.0 on a channel offering 1.2.0; crash reports are recorded.
class ServiceLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    build::SetVersion("1.1.0");
    testing::ClearTestLog();
    // The logger outlives the fixture and this callback points into it, so TearDown has to remove
    // it before the fixture is destroyed.
    logger::Get().SetCrashReporter([this](const std::string& message) {
      std::scoped_lock lock(mutex_);
      reports_.push_back(message);
    });
  }
  void TearDown() override {
    logger::Get().SetCrashReporter(nullptr);
    build::SetVersion(build::Original().Version);
  }
  std::vector<std::string> reports() {
    std::scoped_lock lock(mutex_);
    return reports_;
  }

  std::mutex mutex_;
  std::vector<std::string> reports_;
};

// In the order a cycle runs them, because the tests compare against the first n entries. The
// backup is named after the running version, the self-update after the offered one.
const std::string kFullCycle[] = {"download", "check", "backup 1.1.0", "self-update 1.2.0 https://127.0.0.1/installer",
                                  "restart"};

TEST_F(ServiceLoopTest, AFailingStepIsReportedAndEndsTheCycle) {
  struct Case {
    std::string failing;
    std::size_t calls;  // how many steps of the full cycle run
    std::string report;
  };
  const Case cases[] = {
      {"download", 1, "failed to download and update: download broke"},
      {"check", 2, "failed to check update: check broke"},
      {"backup", 3, "failed to backup before self-update: backup broke"},
      {"self-update", 4, "failed to self-update if required: self-update broke"},
      {"restart", 5, "failed to restart update service: restart broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    // The reports are compared as a whole list, so those of the previous case have to go first.
    reports_.clear();
    RecordedSteps steps({c.failing});

    ServiceLoop{.steps = steps.Steps()}.Cycle();

    EXPECT_THAT(steps.Calls(), ElementsAreArray(kFullCycle, c.calls));
    EXPECT_EQ(reports(), std::vector<std::string>{c.report});
    EXPECT_THAT(testing::TestLogContents(), HasSubstr(c.report));
  }
}

TEST_F(ServiceLoopTest, ASelfUpdateRestartsTheUnit) {
  RecordedSteps steps({});

  ServiceLoop{.steps = steps.Steps()}.Cycle();

  EXPECT_THAT(steps.Calls(), ElementsAreArray(kFullCycle));
  EXPECT_THAT(reports(), IsEmpty());
  EXPECT_THAT(testing::TestLogContents(),
              HasSubstr(R"(update service going to restart after self-update from "1.1.0" to "1.2.0")"));
}

TEST_F(ServiceLoopTest, ADisabledChannelConditionTakesNoBackup) {
  RecordedSteps steps({}, /*condition_enabled=*/false);

  ServiceLoop{.steps = steps.Steps()}.Cycle();

  // Only the download and the check run. A condition that rules out the update ends the cycle
  // quietly, without a crash report.
  EXPECT_THAT(steps.Calls(), ElementsAreArray(kFullCycle, 2));
  EXPECT_THAT(reports(), IsEmpty());
}

TEST_F(ServiceLoopTest, RunsACycleAfterEachIntervalUntilTheContextEnds) {
  const core::Context context = core::Context::Background().WithCancel();
  RecordedSteps steps({});
  ServiceLoopSteps counted = steps.Steps();
  int cycles = 0;
  counted.download_and_update = [&] {
    // Cancels from within the third cycle, so Run has to notice the ended context afterwards and
    // return without starting a fourth. If it did not, the test would hang.
    if (++cycles == 3) context.Cancel();
    return core::Result<void>{};
  };
  // Replaces the recorder's offer of 1.2.0, so these cycles do not go on to backup, self-update
  // and restart.
  counted.check_update = [](const core::Context&) -> core::Result<UpdateCheck> { return UpdateCheck{}; };

  ServiceLoop{.steps = counted, .interval = std::chrono::milliseconds(1), .context = context}.Run();

  EXPECT_EQ(cycles, 3);
}

}  // namespace
}  // namespace mivra::update
