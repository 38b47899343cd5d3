// The installation sandbox (tests/tools/sandbox): installer commands run as on a Debian 10 server of
// their own, over the Docker test bench, without changing the machine. One sandbox per machine: ctest
// gives its tests the lock "sandbox" (and the bench's "docker_engine", since the installation makes
// the bench's engine a swarm).
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/exec.h"
#include "support/docker_bench.h"
#include "support/missing_peer.h"

namespace mivra::testing {

// The control plane's hostname inside; its A record is the sandbox's address 198.18.0.2.
inline constexpr std::string_view kSandboxHostname = "mivra.demo.test";
// The administrator the sandbox's installations create.
inline constexpr std::string_view kSandboxAdmin = "admin@demo.mivra.test";
// Held by the process whose tests use the sandbox, so that test binaries run side by side take turns.
inline constexpr const char* kSandboxTurnLock = "/tmp/mivra-sandbox-turn.lock";
// Where the sandbox keeps its state, the same path inside and outside.
inline constexpr std::string_view kSandboxState = "/tmp/mivra-sandbox";
// Where a test names the update channel's current version and its condition: "<version> enabled" or
// "<version> disabled" (a version published with Sandbox::Publish); without it, the installer's, enabled.
inline constexpr std::string_view kSandboxChannel = "/tmp/mivra-sandbox/channel";
// What the sandbox shows as /usr/local: the bench's installation directory.
inline constexpr std::string_view kSandboxUsrLocal = "/tmp/mivra-docker-bench/installation/usr-local";

// The path outside of `inside`, a path under one of the directories the sandbox replaces (/usr/local,
// /etc/systemd/system, /etc/logrotate.d, /var/log, /root, /tmp); other paths are the machine's own.
inline std::string SandboxPath(std::string_view inside) {
  const std::string state(kSandboxState);
  const std::pair<std::string_view, std::string> replaced[] = {
      {"/usr/local", std::string(kSandboxUsrLocal)},
      {"/etc/systemd/system", state + "/systemd-system"},
      {"/etc/logrotate.d", state + "/logrotate.d"},
      {"/var/log", state + "/var-log"},
      {"/root", state + "/home"},
      {"/tmp", state + "/tmp"},
  };
  for (const auto& [prefix, outside] : replaced) {
    if (inside == prefix || (inside.starts_with(prefix) && inside[prefix.size()] == '/')) {
      return outside + std::string(inside.substr(prefix.size()));
    }
  }
  return std::string(inside);
}

// The standard error and output of a run, for failure messages.
inline std::string Printed(const core::CapturedRun& run) { return run.std_err + run.std_out; }

// A started sandbox for one installer; stopped at destruction after the purge of an installation left.
class Sandbox {
 public:
  // Starts the sandbox (idempotent) with the bench's images tagged under `installer`'s version.
  explicit Sandbox(std::string installer) : installer_(std::move(installer)) {
    if (why_not_ = DockerBenchMissing(); !why_not_.empty()) return;
    turn_ = ::open(kSandboxTurnLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (turn_ < 0 || ::flock(turn_, LOCK_EX) != 0) {
      why_not_ = std::string("cannot take the sandbox's turn lock ") + kSandboxTurnLock;
      return;
    }
    const core::CapturedRun started = tool({"start", installer_}, std::chrono::minutes(10));
    if (started.error) {
      why_not_ = "the sandbox did not start: " + started.error->Message() + "\n" + started.std_err;
      return;
    }
    // Inside runs the sandbox's copy: the build's own path may be hidden there.
    std::ifstream(std::string(kSandboxState) + "/installer") >> installer_;
  }
  ~Sandbox() {
    if (why_not_.empty()) {
      if (Run({"-purge"}, std::chrono::minutes(5)).error) discardInstallation();
      tool({"stop"}, std::chrono::minutes(5));
    }
    if (turn_ >= 0) ::close(turn_);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Why the sandbox does not run; empty when it does.
  [[nodiscard]] const std::string& WhyNot() const { return why_not_; }

  // The installer's path inside.
  [[nodiscard]] const std::string& Installer() const { return installer_; }

  // Runs the installer with `args` inside, with the variables `env` ("NAME=value") added to its environment.
  core::CapturedRun Run(std::vector<std::string> args, std::chrono::seconds limit,
                        const std::vector<std::string>& env = {}) const {
    args.insert(args.begin(), installer_);
    if (!env.empty()) {
      args.insert(args.begin(), env.begin(), env.end());
      args.insert(args.begin(), "env");
    }
    return Exec(std::move(args), limit);
  }

  // Installs the control plane inside as the demo does, with the report in JSON, `extra` arguments and the
  // variables `env` added.
  [[nodiscard]] core::CapturedRun Install(const std::vector<std::string>& extra = {},
                                          const std::vector<std::string>& env = {}) const {
    std::vector<std::string> args = {"-admin-email", std::string(kSandboxAdmin),
                                     "-hostname",    std::string(kSandboxHostname),
                                     "-accept-eula", "-format",
                                     "json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(std::move(args), std::chrono::minutes(7), env);
  }

  // Runs `command` (a program and its arguments) inside.
  static core::CapturedRun Exec(std::vector<std::string> command, std::chrono::seconds limit) {
    command.insert(command.begin(), "run");
    return tool(std::move(command), limit);
  }

  // Offers `installer` on the update channel under its version, with the bench's images of that version.
  static core::CapturedRun Publish(const std::string& installer) {
    return tool({"publish", installer}, std::chrono::minutes(5));
  }

  // Starts the installed update service inside as its unit runs it (again 1 s after any exit), until
  // the sandbox stops; the fake service manager's RestartUnit ends its running process.
  static core::CapturedRun StartUpdateService() { return tool({"start-update-service"}, std::chrono::minutes(1)); }

  // Publishes the task `payload` (JSON) of `kind` on the broker, as the control plane does.
  static core::CapturedRun PublishTask(const std::string& kind, const std::string& payload) {
    return tool({"publish-task", kind, payload}, std::chrono::minutes(1));
  }

  // Takes the task statuses the update service reported since the last call: one JSON text per line.
  static core::CapturedRun TakeTaskStatuses() { return tool({"task-statuses"}, std::chrono::minutes(1)); }

  // The broker's record of the queue of task `kind` as one JSON line; {} while it does not exist.
  static core::CapturedRun TaskQueue(const std::string& kind) {
    return tool({"task-queue", kind}, std::chrono::minutes(1));
  }

  // The analytics events the stand-in received so far, in order of arrival.
  [[nodiscard]] static std::vector<nlohmann::json> AnalyticsEvents() {
    std::vector<nlohmann::json> events;
    std::ifstream records(std::string(kSandboxState) + "/records/analytics.jsonl");
    for (std::string line; std::getline(records, line);) {
      const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
      if (request.is_object() && request.contains("events")) {
        for (const nlohmann::json& event : request["events"]) events.push_back(event);
      }
    }
    return events;
  }

 private:
  // Removes an installation that its own purge could not remove (a test broke its configuration, say),
  // so that it does not fail the tests after this one.
  static void discardInstallation() {
    BenchDocker({"stack", "rm", "mivra"});
    std::string installation(kSandboxUsrLocal);
    std::filesystem::remove_all(installation.append("/mivra"));
  }

  // Runs tests/tools/sandbox with `args`.
  static core::CapturedRun tool(std::vector<std::string> args, std::chrono::seconds limit) {
    const char* tools = std::getenv("MIVRA_TEST_TOOLS");
    const std::string program = std::string(tools != nullptr ? tools : "tests/tools") + "/sandbox";
    return core::Local().Capture(core::Context::Background().WithTimeout(limit), core::Command{program, args});
  }

  std::string installer_;
  std::string why_not_;
  int turn_ = -1;  // the turn lock's descriptor while this object holds it
};

// A suite whose tests share one installation in the sandbox (of the build's INSTALLER_PATH), made before
// its first test and purged after its last; a test fails at once when that installation failed.
class InstalledSandboxSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sandbox_ = std::make_unique<Sandbox>(INSTALLER_PATH);
    if (!sandbox_->WhyNot().empty()) return;
    const core::CapturedRun run = sandbox_->Install();
    if (run.error) install_failure_ = Printed(run);
  }
  static void TearDownTestSuite() {
    sandbox_.reset();
    install_failure_.reset();
  }
  void SetUp() override {
    MIVRA_REQUIRE_PEER(sandbox_->WhyNot());
    ASSERT_FALSE(install_failure_) << *install_failure_;
  }

  static inline std::unique_ptr<Sandbox> sandbox_;
  static inline std::optional<std::string> install_failure_;  // what the failed installation printed
};

}  // namespace mivra::testing
