// Runs the built installer as operators do, in a private mount namespace of its own.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "core/exec.h"

namespace mivra::testing {

// The installer run in a private mount namespace whose /var/log is an empty directory of the test.
inline core::RunOutcome RunInstaller(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  namespace fs = std::filesystem;
  const fs::path log_root = fs::temp_directory_path() / ("mivra-e2e-" + std::to_string(::getpid()));
  fs::remove_all(log_root);
  fs::create_directories(log_root);
  std::vector<std::string> command = {
      "-m", "sh", "-c", "mount --bind \"$0\" /var/log && exec \"$@\"", log_root.string(), INSTALLER_PATH};
  command.insert(command.end(), args.begin(), args.end());
  return core::Local().Execute(core::Context::Background().WithTimeout(std::chrono::seconds(60)), std::monostate{}, env,
                               core::NoLog(), core::Command{"unshare", command});
}

}  // namespace mivra::testing
