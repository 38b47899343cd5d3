// The distributions the installation supports, and which dependency installer each one gets.
#pragma once

#include <compare>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mivra::install {

// The dependency installer a supported distribution gets.
enum class InstallerKind { CentOs7, CentOs8, Ubuntu18, Ubuntu20, Debian10 };

// One row of the supported-OS table: an os-release ID and inclusive VERSION_ID bounds.
struct SupportedOs {
  std::string_view OsName;
  std::string_view MinVersion;
  std::string_view MaxVersion;
  InstallerKind Installer;
};

// The supported-OS table in its fixed order.
std::span<const SupportedOs> SupportedOsTable();

// Compares dotted numbers component by component, a missing component counting as zero ("10" == "10.00");
// nothing when either is not a dotted number.
std::optional<std::strong_ordering> CompareDottedVersions(std::string_view left, std::string_view right);

// The first row whose name equals `id` (case-sensitive) and whose bounds enclose `version`.
std::optional<SupportedOs> FindSupportedOs(std::string_view id, std::string_view version);

}  // namespace mivra::install
