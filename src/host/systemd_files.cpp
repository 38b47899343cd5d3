// Unit files and the resolver configuration of systemd.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>

#include "core/file_tree.h"
#include "core/files.h"
#include "core/go_format.h"
#include "host/systemd.h"

namespace mivra::host {
namespace {

constexpr std::string_view kBlanks = " \t\n\v\f\r";

// The unit file `name` in `directory`. The name must be a plain file name: an empty name, "." or ".."
// or one with a slash would point the write or the removal at another place.
core::Result<std::string> unitPath(std::string_view directory, std::string_view name) {
  if (!core::IsPlainFileName(name)) return std::unexpected(core::Errorf("invalid unit file name %q", name));
  std::string path(directory);
  path += '/';
  path += name;
  return path;
}

std::string_view trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

core::Result<std::vector<std::string>> GetSystemdResolvers(std::string_view path) {
  const std::string file_name(path);
  std::ifstream file(file_name);
  if (!file) return std::unexpected(core::SystemError("open " + file_name, errno));
  std::set<std::string> addresses;
  for (std::string line; std::getline(file, line);) {
    const std::string_view trimmed = trim(line);
    if (trimmed.size() <= 3 || !trimmed.starts_with("DNS=")) continue;
    // Only "key=value": a line with a second "=" is not an address list.
    const std::size_t equals = line.find('=');
    if (line.find('=', equals + 1) != std::string::npos) continue;
    std::string_view rest = std::string_view(line).substr(equals + 1);
    while (!rest.empty()) {
      const std::size_t start = rest.find_first_not_of(kBlanks);
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const std::size_t end = std::min(rest.find_first_of(kBlanks), rest.size());
      addresses.emplace(rest.substr(0, end));
      rest.remove_prefix(end);
    }
  }
  if (file.bad()) return std::unexpected(core::SystemError("read " + file_name, errno));
  return std::vector<std::string>(addresses.begin(), addresses.end());
}

core::Result<void> UnitCreate(std::string_view name, std::string_view content, std::string_view directory) {
  auto path = unitPath(directory, name);
  if (!path) return std::unexpected(path.error());
  return core::WriteFileAtomic(*path, 0644, content);
}

core::Result<void> UnitRemove(std::string_view name, std::string_view directory) {
  auto path = unitPath(directory, name);
  if (!path) return std::unexpected(path.error());
  return core::Remove(*path);
}

bool UnitExists(std::string_view name, std::string_view directory) {
  auto path = unitPath(directory, name);
  struct stat info {};
  return path && ::stat(path->c_str(), &info) == 0;
}

}  // namespace mivra::host
