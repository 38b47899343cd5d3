// Runs the built installer in a private mount namespace whose fixed host paths are directories of the test.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/exec.h"

namespace mivra::testing {

// A directory of the test mounted over a host directory for one run.
struct BindMount {
  std::string source;
  std::string target;  // must exist on the machine
};

// The directory of the test that a run sees as /var/log; it stays until the next run.
inline std::filesystem::path InstallerLogRoot() {
  return std::filesystem::temp_directory_path() / ("mivra-e2e-" + std::to_string(::getpid()));
}

// Runs the installer with `args` and crash reports off unless `env` sets a DSN; /var/log is an empty directory of the
// test, and each of `binds` is mounted too, all inside a mount namespace of the run's own. `wrapper` (e.g. strace and
// its arguments) is run with the installer's command line as its own, when given.
inline core::RunOutcome RunInstaller(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                                     const std::vector<BindMount>& binds = {},
                                     const std::vector<std::string>& wrapper = {}) {
  namespace fs = std::filesystem;
  const fs::path log_root = InstallerLogRoot();
  fs::remove_all(log_root);
  fs::create_directories(log_root);
  std::vector<BindMount> mounts = {{log_root.string(), "/var/log"}};
  mounts.insert(mounts.end(), binds.begin(), binds.end());
  // sh -c 'mount --bind "${1}" "${2}" && ... && shift N && exec "$@"' sh src1 dst1 ... installer args...
  // (braces: "$10" would be "$1" followed by a zero)
  std::string script;
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    script += "mount --bind \"${" + std::to_string(2 * i + 1) + "}\" \"${" + std::to_string(2 * i + 2) + "}\" && ";
  }
  script += "shift " + std::to_string(2 * mounts.size()) + " && exec \"$@\"";
  std::vector<std::string> command = {"-m", "sh", "-c", script, "sh"};
  for (const BindMount& mount : mounts) {
    command.push_back(mount.source);
    command.push_back(mount.target);
  }
  command.insert(command.end(), wrapper.begin(), wrapper.end());
  command.push_back(INSTALLER_PATH);
  command.insert(command.end(), args.begin(), args.end());
  return core::Local().Execute(core::Context::Background().WithTimeout(std::chrono::seconds(60)), std::monostate{}, env,
                               core::NoLog(), core::Command{"unshare", command});
}

}  // namespace mivra::testing
