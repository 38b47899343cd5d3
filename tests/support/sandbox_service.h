// The installed update service run inside the installation sandbox in the background, with settings
// of a test's own, as long as the object lives.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "support/files.h"
#include "support/sandbox.h"

namespace mivra::testing {

// How often `text` occurs in `output`.
inline int occurrences(const std::string& output, std::string_view text) {
  int count = 0;
  for (std::size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size())) ++count;
  return count;
}

// `<program> -run-update-service` started inside in the background with `environment` (NAME=value
// entries), its output in a file of the sandbox's /tmp; stopped at destruction.
class BackgroundService {
 public:
  BackgroundService(const std::string& program, const std::vector<std::string>& environment) {
    static int started = 0;
    output_ = "/tmp/update-service-" + std::to_string(++started) + ".log";
    std::filesystem::remove(SandboxPath(output_));
    // Its own process group, so that stopping it also ends the programs it runs.
    std::vector<std::string> command = {"sh", "-c", "setsid \"$@\" </dev/null >" + output_ + " 2>&1 & echo $!", "sh",
                                        "env"};
    command.insert(command.end(), environment.begin(), environment.end());
    command.insert(command.end(), {program, "-run-update-service"});
    const core::CapturedRun run = Sandbox::Exec(std::move(command), std::chrono::minutes(1));
    EXPECT_FALSE(run.error) << Printed(run);
    pid_ = std::atoi(run.std_out.c_str());
  }
  ~BackgroundService() { Stop(); }
  BackgroundService(const BackgroundService&) = delete;
  BackgroundService& operator=(const BackgroundService&) = delete;

  // What the service printed so far.
  [[nodiscard]] std::string Output() const { return ReadFile(SandboxPath(output_)); }

  // Waits until the output holds `text` `times` times, for up to `limit` or until the service ends;
  // whether it does.
  [[nodiscard]] bool WaitFor(std::string_view text, int times = 1,
                             std::chrono::minutes limit = std::chrono::minutes(15)) const {
    const auto seen = [&] { return occurrences(Output(), text) >= times; };
    core::Poll(core::Context::Background(), std::chrono::milliseconds(500), limit,
               [&] { return seen() || !running(); });
    return seen();
  }

  // Ends the service and the programs it runs, and waits until it has ended.
  void Stop() {
    if (pid_ <= 0) return;
    if (running()) ::kill(-pid_, SIGTERM);
    if (core::Poll(core::Context::Background(), std::chrono::milliseconds(200), std::chrono::minutes(1),
                   [&] { return !running(); }) != core::PollOutcome::Satisfied) {
      ::kill(-pid_, SIGKILL);
    }
    pid_ = 0;
  }

 private:
  // Whether the service's process runs; a process that ended and waits for its parent has not.
  [[nodiscard]] bool running() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string pid, name, state;
    return stat >> pid >> name >> state && state != "Z";
  }

  std::string output_;
  int pid_ = 0;
};

}  // namespace mivra::testing
