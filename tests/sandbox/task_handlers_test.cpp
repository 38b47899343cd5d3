// The update service's task handlers in the installation sandbox: the installed service runs as its unit
// says, consumes the tasks published on the sandbox's broker (a real rabbitmq-server with the
// installation's certificate and credentials) and reports on the status queue update-task.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/build_info.h"
#include "core/context.h"
#include "support/docker_bench.h"
#include "support/files.h"
#include "support/missing_peer.h"
#include "support/sandbox.h"

namespace mivra::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The version of installer_next, the newer program a prepare-update task asks for.
constexpr std::string_view kNextVersion = NEXT_VERSION;
constexpr std::string_view kServiceExecutable = "/usr/local/mivra/bin/installer";
constexpr std::string_view kConfig = "/usr/local/mivra/config/config.yml";
// Where the update channel's stand-in serves the executables put in published/.
constexpr std::string_view kPublishedBase = "https://198.18.0.1:8443/installer/";
// Long enough for a dry run and a stack redeployment on a busy machine.
constexpr auto kTaskLimit = std::chrono::minutes(12);

// The status record the update service publishes for task `id`.
std::string statusRecord(std::int64_t id, std::string_view status, std::string_view output = "") {
  const int progress = status == "running" ? 0 : 100;
  return nlohmann::ordered_json{{"id", id}, {"data", {{"status", status}, {"output", output}, {"progress", progress}}}}
      .dump();
}

// The version the executable at `path` prints.
std::string versionOf(const std::string& path) {
  const core::CapturedRun ran = core::Local().Capture(core::Context::Background().WithTimeout(std::chrono::minutes(1)),
                                                      core::Command{path, {"-version"}});
  const nlohmann::json line = nlohmann::json::parse(ran.std_out, nullptr, false);
  return line.is_object() ? line.value("Version", "") : "";
}

// The names in the directory of the service's executable.
std::vector<std::string> binDirectoryNames() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::path(SandboxPath(kServiceExecutable)).parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// The broker's record of the queue of task `kind`; an empty object while it does not exist.
nlohmann::json taskQueue(std::string_view kind) {
  const core::CapturedRun run = Sandbox::TaskQueue(std::string(kind));
  return run.error ? nlohmann::json::object() : nlohmann::json::parse(run.std_out, nullptr, false);
}

// The statuses the update service reported, taken from the status queue as they arrive.
class ReportedStatuses {
 public:
  // The statuses of task `id` as published, in order of arrival, once a final one (done or failed) is
  // among them.
  std::vector<std::string> Of(std::int64_t id) {
    const auto outcome = core::Poll(core::Context::Background(), std::chrono::seconds(1), kTaskLimit, [&] {
      take();
      return std::ranges::any_of(of(id), [](const std::string& record) {
        const std::string status = nlohmann::json::parse(record)["data"].value("status", "");
        return status == "done" || status == "failed";
      });
    });
    EXPECT_EQ(outcome, core::PollOutcome::Satisfied) << "no final status of task " << id << "; " << last_error_;
    return of(id);
  }

  // The output of task `id`'s final status.
  std::string FinalOutput(std::int64_t id) {
    const std::vector<std::string> statuses = Of(id);
    return statuses.empty() ? "" : nlohmann::json::parse(statuses.back())["data"].value("output", "");
  }

  // Every status taken so far, in order of arrival.
  [[nodiscard]] const std::vector<std::string>& All() const { return records_; }

 private:
  void take() {
    const core::CapturedRun run = Sandbox::TakeTaskStatuses();
    if (run.error) {
      last_error_ = Printed(run);
      return;
    }
    std::istringstream lines(run.std_out);
    for (std::string line; std::getline(lines, line);) records_.push_back(line);
  }

  [[nodiscard]] std::vector<std::string> of(std::int64_t id) const {
    std::vector<std::string> found;
    std::ranges::copy_if(records_, std::back_inserter(found), [id](const std::string& record) {
      return nlohmann::json::parse(record).value("id", std::int64_t{-1}) == id;
    });
    return found;
  }

  std::vector<std::string> records_;  // as published, one JSON text each
  std::string last_error_;            // of the last failed take
};

// A sandbox per test with an installation and its update service connected to the broker.
class TaskHandlersSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.emplace(INSTALLER_PATH);
    MIVRA_REQUIRE_PEER(sandbox_->WhyNot());
    const core::CapturedRun installed = sandbox_->Install();
    ASSERT_FALSE(installed.error) << Printed(installed);
    const core::CapturedRun started = Sandbox::StartUpdateService();
    ASSERT_FALSE(started.error) << Printed(started);
    for (const std::string_view kind : {"change-hostname", "prepare-update", "run-update"}) {
      const auto connected = core::Poll(core::Context::Background(), std::chrono::seconds(1), std::chrono::minutes(3),
                                        [&] { return taskQueue(kind).value("consumers", 0) > 0; });
      ASSERT_EQ(connected, core::PollOutcome::Satisfied)
          << "no consumer on the queue of " << kind << "; the service's output:\n"
          << ReadFile(std::string(kSandboxState) + "/update-service.log");
    }
  }

  // Publishes `payload` as a task of `kind`.
  static void publish(std::string_view kind, const std::string& payload) {
    const core::CapturedRun published = Sandbox::PublishTask(std::string(kind), payload);
    ASSERT_FALSE(published.error) << Printed(published);
  }

  // What the update service printed so far.
  static std::string serviceLog() { return ReadFile(std::string(kSandboxState) + "/update-service.log"); }

  // The calls to the fake service manager and the recording shims so far.
  static std::string managerCalls() { return ReadFile(std::string(kSandboxState) + "/records/shims/record"); }

  // The IDs of the stack's services.
  static std::string stackServices() {
    return BenchDocker({"service", "ls", "-q", "--filter", "label=com.docker.stack.namespace=mivra"}).std_out;
  }

  std::optional<Sandbox> sandbox_;
  ReportedStatuses statuses_;
};

TEST_F(TaskHandlersSandboxTest, ChangeHostnameRefusesUnusableNamesThenStoresAValidOneAndRedeploysTheStack) {
  const std::string config = ReadFile(SandboxPath(kConfig));
  const std::string services = stackServices();
  // An unreadable task first: its delivery is acknowledged and no status names it.
  publish("change-hostname", R"({"task_id":"2","hostname":"panel.demo.test"})");
  const struct {
    std::int64_t id;
    std::string hostname;
    std::string failure;
  } unusable[] = {
      {3, "", "Failed to change hostname: hostname is empty string"},
      {4, "panel.demo.test;reboot",
       R"(Failed to change hostname: hostname "panel.demo.test;reboot" is not a valid host name or IP address)"},
  };
  for (const auto& task : unusable) {
    publish("change-hostname", nlohmann::json{{"task_id", task.id}, {"hostname", task.hostname}}.dump());
  }

  for (const auto& task : unusable) {
    EXPECT_THAT(statuses_.Of(task.id),
                ElementsAre(statusRecord(task.id, "running"), statusRecord(task.id, "failed", task.failure)))
        << task.hostname;
  }
  EXPECT_EQ(statuses_.All().size(), 4);
  const auto acknowledged = core::Poll(core::Context::Background(), std::chrono::seconds(1), std::chrono::minutes(1),
                                       [] { return taskQueue("change-hostname").value("messages", -1) == 0; });
  EXPECT_EQ(acknowledged, core::PollOutcome::Satisfied) << taskQueue("change-hostname").dump();
  EXPECT_EQ(ReadFile(SandboxPath(kConfig)), config);
  EXPECT_EQ(stackServices(), services);

  publish("change-hostname", R"({"task_id":5,"hostname":"panel.demo.test"})");

  EXPECT_THAT(statuses_.Of(5), ElementsAre(statusRecord(5, "running"),
                                           statusRecord(5, "done", "Application hostname changed to panel.demo.test")));
  EXPECT_THAT(ReadFile(SandboxPath(kConfig)), HasSubstr("host: \"panel.demo.test\"\n"));
  EXPECT_NE(stackServices(), services);
}

TEST_F(TaskHandlersSandboxTest, PrepareAndRunUpdateOfTheRunningVersionAreDoneOnTheInstalledStack) {
  const std::string version = build::Original().Version;
  publish(
      "prepare-update",
      nlohmann::json{{"task_id", 7}, {"version", version}, {"installer_url", std::string(kPublishedBase) + "installer"}}
          .dump());

  EXPECT_THAT(statuses_.Of(7),
              ElementsAre(statusRecord(7, "running"),
                          statusRecord(7, "done", "The system is ready for update to version " + version + ".")));
  EXPECT_THAT(serviceLog(), HasSubstr("downloading images"));
  EXPECT_THAT(serviceLog(), Not(HasSubstr("start download images by API request")));

  publish("run-update", R"({"task_id":8})");

  EXPECT_THAT(statuses_.Of(8),
              ElementsAre(statusRecord(8, "running"),
                          statusRecord(8, "done", "The system was updated to version " + version + ".")));
}

TEST_F(TaskHandlersSandboxTest, PrepareUpdateOfANewerVersionReplacesTheServiceWhoseRestartFinishesTheTask) {
  const std::string version = build::Original().Version;
  // A served executable that reports another version than the task's is refused before the swap.
  const fs::path published = std::string(kSandboxState) + "/published/";
  fs::create_symlink(INSTALLER_NEXT_PATH, published / "9.8.7");
  const std::string refused_url = std::string(kPublishedBase) + "9.8.7/installer";
  publish("prepare-update",
          nlohmann::json{{"task_id", 11}, {"version", "9.8.7"}, {"installer_url", refused_url}}.dump());

  EXPECT_THAT(
      statuses_.FinalOutput(11),
      StartsWith(R"(failed to update installer binary to new version "9.8.7" from url ")" + refused_url + R"(": )"));
  EXPECT_EQ(versionOf(SandboxPath(kServiceExecutable)), version);
  EXPECT_THAT(binDirectoryNames(), ElementsAre("installer"));
  EXPECT_THAT(managerCalls(), Not(HasSubstr("call RestartUnit\n")));

  // The channel offers installer_next under its version, with the bench's images of that version.
  const core::CapturedRun offered = Sandbox::Publish(INSTALLER_NEXT_PATH);
  ASSERT_FALSE(offered.error) << Printed(offered);
  const std::string next(kNextVersion);
  publish("prepare-update",
          nlohmann::json{
              {"task_id", 12}, {"version", next}, {"installer_url", std::string(kPublishedBase) + next + "/installer"}}
              .dump());

  // Reported running by the old program, and again by the new one that finishes it.
  EXPECT_THAT(statuses_.Of(12),
              ElementsAre(statusRecord(12, "running"), statusRecord(12, "running"),
                          statusRecord(12, "done", "The system is ready for update to version " + next + ".")));
  EXPECT_EQ(versionOf(SandboxPath(kServiceExecutable)), next);
  EXPECT_TRUE(fs::exists(SandboxPath("/usr/local/mivra/backup/" + version))) << "no backup of " << version;
  EXPECT_THAT(managerCalls(), HasSubstr("call RestartUnit\narg mivra-update.service\n"));
}

}  // namespace
}  // namespace mivra::testing
