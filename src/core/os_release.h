// The distribution this host runs, as /etc/os-release names it.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace mivra::core {

// The values of ID, VERSION_ID and UBUNTU_CODENAME with double quotes removed; empty when absent.
struct OsRelease {
  std::string Id;
  std::string VersionId;
  std::string UbuntuCodename;

  bool operator==(const OsRelease&) const = default;
};

// The path of the os-release file.
inline constexpr std::string_view kOsReleasePath = "/etc/os-release";

// Reads `path` (by default /etc/os-release); open and read errors are returned unchanged.
Result<OsRelease> GetOsRelease(std::string_view path = kOsReleasePath);

}  // namespace mivra::core
