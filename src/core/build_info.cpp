#include "core/build_info.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/build_values.h"
#include "core/files.h"

namespace mivra::build {
namespace {

std::mutex version_mutex;

std::string& currentVersion() {
  static std::string version = values::kVersion;
  return version;
}

}  // namespace

const Build& Original() {
  static const Build original{values::kVersion, values::kCommitHash, values::kBuildNumber, values::kDate};
  return original;
}

std::string Version() {
  std::lock_guard lock(version_mutex);
  return currentVersion();
}

void SetVersion(std::string version) {
  std::lock_guard lock(version_mutex);
  currentVersion() = std::move(version);
}

std::string VersionJson() {
  const nlohmann::ordered_json line = {{"Version", Version()},
                                       {"CommitHash", Original().CommitHash},
                                       {"BuildNumber", Original().BuildNumber},
                                       {"Date", Original().Date}};
  return line.dump() + "\n";
}

void DumpVersion(int fd) {
  if (auto written = core::WriteAll(fd, VersionJson()); !written) {
    (void)core::WriteAll(STDOUT_FILENO, written.error().Message() + "\n");
    std::_Exit(1);
  }
}

}  // namespace mivra::build
