/*
 * Decides which distribution versions can be installed on, and which installer kind serves them,
 * from one constant table that is both searched and handed out for listing.
 */
#include "install/supported_os.h"

#include <array>

#include "core/dotted_version.h"

namespace mivra::install {
namespace {

// Both bounds belong to the range. Rows are searched from the top, so where ranges of one
// distribution overlap the earlier row wins.
constexpr std::array kSupportedOs = {
    SupportedOs{"centos", "7", "7.99", InstallerKind::CentOs7},
    SupportedOs{"centos", "8", "8.99", InstallerKind::CentOs8},
    SupportedOs{"almalinux", "8", "8.99", InstallerKind::CentOs8},
    SupportedOs{"ubuntu", "18.00", "18.05", InstallerKind::Ubuntu18},
    SupportedOs{"ubuntu", "20.00", "20.05", InstallerKind::Ubuntu20},
    SupportedOs{"debian", "10.00", "10.99", InstallerKind::Debian10},
};

}  // namespace

// The span points at the constant array, so it stays valid for the whole run.
std::span<const SupportedOs> SupportedOsTable() { return kSupportedOs; }

std::optional<SupportedOs> FindSupportedOs(std::string_view id, std::string_view version) {
  for (const SupportedOs& row : kSupportedOs) {
    if (row.OsName != id) continue;
    const auto above_min = core::CompareDottedVersions(version, row.MinVersion);
    const auto below_max = core::CompareDottedVersions(version, row.MaxVersion);
    // A version that cannot be compared matches no row. Ubuntu "20.04" exceeds 18.05 in the first
    // Ubuntu row, then lies between 20.00 and 20.05 in the second.
    if (above_min && below_max && *above_min >= 0 && *below_max <= 0) return row;
  }
  return std::nullopt;
}

}  // namespace mivra::install
