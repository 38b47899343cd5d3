/*
 * Reads an os-release file line by line into an OsRelease, keeping three known keys and passing
 * over the rest; a repeated key keeps its last value.
 */
#include "core/os_release.h"

#include <algorithm>
#include <cerrno>
#include <fstream>

namespace mivra::core {

Result<OsRelease> GetOsRelease(std::string_view path) {
  const std::string file_name(path);
  std::ifstream file(file_name);
  if (!file) return std::unexpected(SystemError("open " + file_name, errno));
  OsRelease release;
  for (std::string line; std::getline(file, line);) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    value = value.substr(0, value.find('='));
    std::erase(value, '"');
    if (key == "ID") release.Id = value;
    if (key == "VERSION_ID") release.VersionId = value;
    if (key == "UBUNTU_CODENAME") release.UbuntuCodename = value;
  }
  // Reaching the end also sets the fail bit, so bad is what tells a read error apart.
  if (file.bad()) return std::unexpected(SystemError("read " + file_name, errno));
  return release;
}

}  // namespace mivra::core
