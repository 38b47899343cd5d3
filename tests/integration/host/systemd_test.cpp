// The service manager adapter against tests/tools/fake_systemd.py, a manager stand-in that
// speaks D-Bus on a private unix socket.
#include "host/systemd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>

#include "core/logger.h"
#include "support/fake_systemd.h"
#include "support/missing_peer.h"
#include "support/test_log.h"

namespace mivra::host {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A temporary directory for the socket, pointed at by MIVRA_SYSTEMD_ADDRESS.
class SystemdTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ClearTestLog();
    std::string pattern = (std::filesystem::temp_directory_path() / "mivra-fake-systemd-XXXXXX").string();
    // mkdtemp replaces the X's in the string's own buffer, so the final name can be copied to
    // directory_ only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    // Only a path so far: nothing listens on it until a derived fixture starts the fake, and
    // MissingSocket relies on that.
    socket_ = directory_ + "/private";
    ::setenv("MIVRA_SYSTEMD_ADDRESS", ("unix:path=" + socket_).c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("MIVRA_SYSTEMD_ADDRESS");
    // Members outlive TearDown, so in SystemdTest the directory goes before fake_ is destroyed.
    std::filesystem::remove_all(directory_);
  }

  core::Context background_ = core::Context::Background();
  std::string directory_;
  std::string socket_;
};

// Runs the fake manager for the length of each test.
class SystemdTest : public SystemdTestBase {
 protected:
  void SetUp() override {
    SystemdTestBase::SetUp();
    const std::string missing = fake_.Start(socket_);
    // The test for an empty reason is needed here because the prefix would make the macro's
    // argument non-empty on every run, even with the fake running.
    if (!missing.empty()) MIVRA_REQUIRE_PEER("fake service manager unavailable: " + missing);
  }

  testing::FakeSystemd fake_;
};

TEST_F(SystemdTest, ListUnitsFilesEveryRecordByName) {
  const auto units = ListUnits(background_);
  ASSERT_TRUE(units.has_value()) << units.error().Message();
  EXPECT_EQ(units->size(), 6U);
  ASSERT_TRUE(units->contains("busy.service"));
  const UnitStatus& busy = units->at("busy.service");
  EXPECT_EQ(busy.Name, "busy.service");
  EXPECT_EQ(busy.Description, "Fake busy.service");
  EXPECT_EQ(busy.LoadState, "loaded");
  EXPECT_EQ(busy.ActiveState, "active");
  EXPECT_EQ(busy.SubState, "running");
  EXPECT_EQ(busy.Followed, "");
  // systemd escapes a unit name in an object path by writing other characters as an underscore and
  // their hex code: the dot is 0x2e, so "busy.service" ends as "busy_2eservice".
  EXPECT_EQ(busy.Path, "/org/freedesktop/systemd1/unit/busy_2eservice");
  EXPECT_EQ(busy.JobId, 7U);
  EXPECT_EQ(busy.JobType, "start");
  EXPECT_EQ(busy.JobPath, "/org/freedesktop/systemd1/job/7");
  // A unit without a queued job carries the root path in place of a job's path.
  EXPECT_EQ(units->at("done.service").JobPath, "/");
}

TEST_F(SystemdTest, UnitLookups) {
  EXPECT_EQ(IsUnitExist(background_, "done.service"), true);
  EXPECT_EQ(IsUnitExist(background_, "done"), false) << "names match exactly";

  const auto status = GetUnitStatus(background_, "failed.service");
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_EQ(status->Name, "failed.service");

  const auto missing = GetUnitStatus(background_, "firewalld.service");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "systemd unit firewalld.service not found");
}

struct JobCase {
  const char* action;  // "restart" or "stop"
  const char* unit;
  const char* error;  // empty for success
};

// Found by googletest through argument-dependent lookup. Without it a failing case would be shown
// as the raw bytes of three pointers.
void PrintTo(const JobCase& c, std::ostream* out) { *out << c.action << ' ' << c.unit; }

class SystemdJobTest : public SystemdTest, public ::testing::WithParamInterface<JobCase> {};

// The fake numbers the first job of a connection 102 and announces an unrelated job 101 first.
TEST_P(SystemdJobTest, JobResult) {
  const JobCase& c = GetParam();
  // Default arguments are lost through a function pointer, so the timeout has to be passed below,
  // although other tests call Restart and Stop without one.
  const auto run = std::string(c.action) == "restart" ? Restart : Stop;
  const auto result = run(background_, c.unit, 5s);
  if (std::string(c.error).empty()) {
    // The streamed part is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(result.has_value()) << result.error().Message();
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(), c.error);
  }
}

// Each case gets a new fixture with its own fake, so its job is the first and the messages can
// name 102. The texts are compared whole: restart puts the job's result in quotes and stop does
// not. A unit that is not found fails a restart but not a stop, while "vanished.service" gets past
// that check and fails both with the manager's own message.
INSTANTIATE_TEST_SUITE_P(
    Jobs, SystemdJobTest,
    ::testing::Values(
        JobCase{"restart", "done.service", ""}, JobCase{"stop", "done.service", ""},
        JobCase{"restart", "busy.service", ""},
        JobCase{"restart", "failed.service", R"(failed to restart "failed.service" systemd job 102 return: "failed")"},
        JobCase{"stop", "failed.service", R"(failed to stop "failed.service" systemd job 102 return: failed)"},
        JobCase{"restart", "canceled.service",
                R"(failed to restart "canceled.service" systemd job 102 return: "canceled")"},
        JobCase{"stop", "canceled.service", R"(failed to stop "canceled.service" systemd job 102 return: canceled)"},
        JobCase{"restart", "nope.service", R"(failed to restart "nope.service": unit does not exist)"},
        JobCase{"stop", "nope.service", ""},
        JobCase{"restart", "vanished.service",
                R"(failed to restart "vanished.service": Unit vanished.service not loaded.)"},
        JobCase{"stop", "vanished.service", R"(failed to stop "vanished.service": Unit vanished.service not loaded.)"}),
    [](const ::testing::TestParamInfo<JobCase>& param_info) {
      std::string name = std::string(param_info.param.action) + "_" + param_info.param.unit;
      // Test names may not contain dots, so stopping "done.service" becomes "stop_done_service".
      // Action and unit together keep the names unique.
      std::replace(name.begin(), name.end(), '.', '_');
      return name;
    });

TEST_F(SystemdTest, StopOfAnUnloadedUnitOnlyLogs) {
  // Lets debug entries into the log for this one call. The level is set back before the checks, so
  // a failing check cannot leave it changed for later tests.
  logger::Get().SetLevel(logger::Level::Debug);
  const auto stopped = Stop(background_, "nope.service");
  logger::Get().SetLevel(logger::Level::Info);
  EXPECT_TRUE(stopped.has_value()) << stopped.error().Message();
  EXPECT_THAT(testing::TestLogContents(), HasSubstr(R"(failed to stop "nope.service": unit does not exist)"));
}

TEST_F(SystemdTest, JobWithoutResultTimesOut) {
  // The unit's job never reports a result, so each of the two calls waits out its own second, and
  // the message repeats the timeout it was given.
  const auto restarted = Restart(background_, "silent.service", 1s);
  ASSERT_FALSE(restarted.has_value());
  EXPECT_EQ(restarted.error().Message(), R"(failed to restart "silent.service": time out after 1 seconds)");

  const auto stopped = Stop(background_, "silent.service", 1s);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Message(), R"(failed to stop "silent.service": time out after 1 seconds)");
}

TEST_F(SystemdTest, CancellationEndsTheWait) {
  const core::Context context = background_.WithCancel();
  // The delay gives Stop time to reach its wait. The thread sleeps on background_, not on the
  // context it cancels, and joins when it goes out of scope, before the context it refers to is
  // destroyed.
  std::jthread canceller([&] {
    background_.SleepFor(300ms);
    context.Cancel();
  });
  const auto stopped = Stop(context, "silent.service");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Message(), R"(failed to stop "silent.service": context canceled)");
}

// Uses the base fixture, so the directory exists but no fake has made a socket in it.
TEST_F(SystemdTestBase, MissingSocket) {
  const std::string expected =
      "failed to connect to systemd socket: Failed to connect to socket " + socket_ + ": No such file or directory";
  const auto units = ListUnits(background_);
  ASSERT_FALSE(units.has_value());
  EXPECT_EQ(units.error().Message(), expected);

  // The connection error comes back unchanged, without the "failed to restart" prefix of the job
  // errors.
  const auto restarted = Restart(background_, "done.service");
  ASSERT_FALSE(restarted.has_value());
  EXPECT_EQ(restarted.error().Message(), expected);
}

}  // namespace
}  // namespace mivra::host
