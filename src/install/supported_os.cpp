#include "install/supported_os.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

namespace mivra::install {
namespace {

constexpr std::array kSupportedOs = {
    SupportedOs{"centos", "7", "7.99", InstallerKind::CentOs7},
    SupportedOs{"centos", "8", "8.99", InstallerKind::CentOs8},
    SupportedOs{"almalinux", "8", "8.99", InstallerKind::CentOs8},
    SupportedOs{"ubuntu", "18.00", "18.05", InstallerKind::Ubuntu18},
    SupportedOs{"ubuntu", "20.00", "20.05", InstallerKind::Ubuntu20},
    SupportedOs{"debian", "10.00", "10.99", InstallerKind::Debian10},
};

// The components of a dotted number ("18.04" → 18, 4); nothing when a component is not a decimal number.
std::optional<std::vector<std::uint64_t>> dottedComponents(std::string_view version) {
  std::vector<std::uint64_t> components;
  while (true) {
    const std::size_t dot = version.find('.');
    const std::string_view part = version.substr(0, dot);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    components.push_back(value);
    if (dot == std::string_view::npos) return components;
    version.remove_prefix(dot + 1);
  }
}

}  // namespace

std::span<const SupportedOs> SupportedOsTable() { return kSupportedOs; }

std::optional<std::strong_ordering> CompareDottedVersions(std::string_view left, std::string_view right) {
  auto left_parts = dottedComponents(left);
  auto right_parts = dottedComponents(right);
  if (!left_parts || !right_parts) return std::nullopt;
  const std::size_t length = std::max(left_parts->size(), right_parts->size());
  left_parts->resize(length, 0);
  right_parts->resize(length, 0);
  return *left_parts <=> *right_parts;
}

std::optional<SupportedOs> FindSupportedOs(std::string_view id, std::string_view version) {
  for (const SupportedOs& row : kSupportedOs) {
    if (row.OsName != id) continue;
    const auto above_min = CompareDottedVersions(version, row.MinVersion);
    const auto below_max = CompareDottedVersions(version, row.MaxVersion);
    if (above_min && below_max && *above_min >= 0 && *below_max <= 0) return row;
  }
  return std::nullopt;
}

}  // namespace mivra::install
