// Semantic versions as the update condition compares them.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace mivra::update {

// A parsed semantic version; build metadata is dropped.
struct SemVer {
  std::vector<std::uint64_t> numbers;    // one or more, from the dot-separated part
  std::vector<std::string> pre_release;  // the dot-separated identifiers after "-"; empty when none
};

// Parses "v1.2.3-rc.1+build.7": an optional "v", dot-separated numbers, then an optional
// pre-release after "-" and build metadata after "+".
core::Result<SemVer> ParseSemVer(std::string_view text);

// Orders by the numbers in turn (missing ones count as 0), then puts a pre-release before the
// release; pre-releases compare identifier by identifier, numbers numerically and before words.
std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
// Equal in that order: "1.2" equals "1.2.0+build".
bool operator==(const SemVer& a, const SemVer& b);

}  // namespace mivra::update
