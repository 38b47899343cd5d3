// Free disk space and the sizes of directory trees.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mivra::core {

// Bytes required on the file system of each path; a path need not exist yet.
using DiskRequirements = std::map<std::string, std::uint64_t>;

// Fails with the catalogue's shortfall message for the first path whose file system has too little space.
Result<void> CheckFreeDiskSpace(const DiskRequirements& requirements);
// Bytes available to unprivileged users on the file system of GetFirstExistedDir(path).
Result<std::uint64_t> GetAvailableDiskSpaceAt(std::string_view path);
// Bytes available to unprivileged users on the file system of the existing `path`.
Result<std::uint64_t> GetAvailableDiskSpace(std::string_view path);
// The total size of the files under each path, without following links; missing paths count 0.
Result<std::uint64_t> GetDirSize(std::span<const std::string> paths);

}  // namespace mivra::core
