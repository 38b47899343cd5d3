// The distributions the installation supports, and which dependency installer each one gets.
#pragma once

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

// The first row whose name equals `id` (case-sensitive) and whose bounds enclose `version`.
std::optional<SupportedOs> FindSupportedOs(std::string_view id, std::string_view version);

}  // namespace mivra::install
