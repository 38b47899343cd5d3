#include "core/dotted_version.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

namespace mivra::core {
namespace {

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

std::optional<std::strong_ordering> CompareDottedVersions(std::string_view left, std::string_view right) {
  auto left_parts = dottedComponents(left);
  auto right_parts = dottedComponents(right);
  if (!left_parts || !right_parts) return std::nullopt;
  const std::size_t length = std::max(left_parts->size(), right_parts->size());
  left_parts->resize(length, 0);
  right_parts->resize(length, 0);
  return *left_parts <=> *right_parts;
}

}  // namespace mivra::core
