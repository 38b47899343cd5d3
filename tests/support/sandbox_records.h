// What the update tests read back from an installation sandbox: the installation's files, the version an
// executable prints and the service manager's jobs and host programs the sandbox recorded.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/exec.h"
#include "support/files.h"
#include "support/sandbox.h"

namespace mivra::testing {

// Dry-run waits (MIVRA_DRY_RUN_WAIT) short enough for a failing dry run and long enough for the dry-run
// stack to start on a busy machine.
inline constexpr std::string_view kFailingDryRunWait = "20";
inline constexpr std::string_view kPassingDryRunWait = "300";

// The files a failed update or a dry run must leave as they were.
struct InstalledFiles {
  std::string config = ReadFile(SandboxPath("/usr/local/mivra/config/config.yml"));
  std::string stack = ReadFile(SandboxPath("/usr/local/mivra/config/stack.yml"));
  bool operator==(const InstalledFiles&) const = default;
};

// The version the executable at `path` (a path outside) prints for -version.
inline std::string ExecutableVersion(const std::string& path) {
  const core::CapturedRun ran = core::Local().Capture(core::Context::Background().WithTimeout(std::chrono::minutes(1)),
                                                      core::Command{path, {"-version"}});
  EXPECT_FALSE(ran.error) << Printed(ran);
  const nlohmann::json line = nlohmann::json::parse(ran.std_out, nullptr, false);
  return line.is_object() ? line.value("Version", "") : "";
}

// The host programs and service-manager jobs recorded in the sandbox, one "<program> <args...>" each.
class ServiceCalls {
 public:
  // The calls recorded since this object was made that name the update service.
  [[nodiscard]] std::vector<std::string> OfTheUpdateService() const {
    std::vector<std::string> calls;
    std::istringstream lines(record().substr(start_));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("call ")) calls.push_back(line.substr(5));
      if (line.starts_with("arg ") && !calls.empty()) calls.back() += " " + line.substr(4);
    }
    std::erase_if(calls, [](const std::string& call) { return !call.ends_with(" mivra-update.service"); });
    return calls;
  }

 private:
  static std::string record() {
    const std::filesystem::path path = std::string(kSandboxState) + "/records/shims/record";
    return std::filesystem::exists(path) ? ReadFile(path) : "";
  }
  std::size_t start_ = record().size();
};

}  // namespace mivra::testing
