#include "core/disk_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "core/file_tree.h"
#include "core/go_format.h"
#include "core/locale.h"

namespace mivra::core {
namespace {

// The size of `path`, a file or a tree; what vanishes before it is measured counts 0.
Result<std::uint64_t> treeSize(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return 0;
    return std::unexpected(SystemError("lstat " + path, errno));
  }
  if (!S_ISDIR(info.st_mode)) return static_cast<std::uint64_t>(info.st_size);
  auto names = ReadDirNames(path);
  if (!names) {
    if (names.error().Errno() == ENOENT) return 0;
    return std::unexpected(names.error());
  }
  std::uint64_t total = 0;
  for (const std::string& name : *names) {
    auto size = treeSize(path + (path.ends_with('/') ? "" : "/") + name);
    if (!size) return size;
    total += *size;
  }
  return total;
}

}  // namespace

Result<void> CheckFreeDiskSpace(const DiskRequirements& requirements) {
  for (const auto& [path, required] : requirements) {
    auto available = GetAvailableDiskSpaceAt(path);
    if (!available) return std::unexpected(available.error());
    if (*available < required) {
      return std::unexpected(
          Error(locale::Get().Sprintf("the required disk space for %q: short of %d bytes, only %d bytes are available",
                                      path, required, *available)));
    }
  }
  return {};
}

Result<std::uint64_t> GetAvailableDiskSpaceAt(std::string_view path) {
  auto available = GetAvailableDiskSpace(GetFirstExistedDir(path));
  if (!available) return std::unexpected(Errorf("failed to free disk space in %q: %w", path, available.error()));
  return available;
}

Result<std::uint64_t> GetAvailableDiskSpace(std::string_view path) {
  const std::string name(path);
  struct statvfs stats {};
  if (::statvfs(name.c_str(), &stats) != 0) return std::unexpected(SystemError("statfs " + name, errno));
  return static_cast<std::uint64_t>(stats.f_bavail) * static_cast<std::uint64_t>(stats.f_frsize);
}

Result<std::uint64_t> GetDirSize(std::span<const std::string> paths) {
  std::uint64_t total = 0;
  for (const std::string& path : paths) {
    auto size = treeSize(path);
    if (!size) return std::unexpected(Errorf("failed to get dir %q size: %w", path, size.error()));
    total += *size;
  }
  return total;
}

}  // namespace mivra::core
