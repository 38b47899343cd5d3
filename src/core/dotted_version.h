// Comparing dotted version numbers such as os-release VERSION_ID values.
#pragma once

#include <compare>
#include <optional>
#include <string_view>

namespace mivra::core {

// Compares dotted numbers component by component, a missing component counting as zero ("10" == "10.00");
// nothing when either is not a dotted number.
std::optional<std::strong_ordering> CompareDottedVersions(std::string_view left, std::string_view right);

}  // namespace mivra::core
