/*
 * Parses version text into number and pre-release lists and orders the results. ParseSemVer cuts
 * from the right: build metadata goes first, then the pre-release, and what remains must be
 * dot-separated digits. Each stage splits on dots and refuses empty parts, so "1..2", "1.2." and a
 * lone "v" are errors. The ordering relies on that parsing and never fails itself, and equality is
 * defined through it, so the two cannot disagree.
 */
#include "update/semver.h"

#include <algorithm>
#include <charconv>

#include "core/go_format.h"

namespace mivra::update {
namespace {

bool isDigits(std::string_view text) {
  // all_of holds for an empty range, so emptiness is tested separately.
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool isIdentifierChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Gives one part more than there are separators, so empty text yields one empty part. The parts
// are views into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

// Dot-separated identifiers of letters, digits and hyphens, none of them empty.
core::Result<std::vector<std::string>> parseIdentifiers(std::string_view text, std::string_view what) {
  std::vector<std::string> identifiers;
  for (const std::string_view part : split(text, '.')) {
    if (part.empty() || !std::ranges::all_of(part, isIdentifierChar))
      return std::unexpected(core::Errorf("invalid %s %q", what, text));
    identifiers.emplace_back(part);
  }
  return identifiers;
}

// Numeric identifiers compare as numbers and sort before alphanumeric ones, which compare as text.
std::strong_ordering compareIdentifiers(std::string_view a, std::string_view b) {
  const bool a_numeric = isDigits(a);
  const bool b_numeric = isDigits(b);
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  if (a_numeric) {
    // Leading zeros go first, then the longer number is the larger: "007" against "10" becomes "7"
    // against "10", which is less. No conversion means no overflow at any length. For "0" the
    // search finds nothing, and min turns that into removing the whole text.
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) return a.size() <=> b.size();
  }
  // Digits of equal length sort as text just as they do as numbers.
  return a.compare(b) <=> 0;
}

}  // namespace

core::Result<SemVer> ParseSemVer(std::string_view text) {
  if (text.empty()) return std::unexpected(core::Error("empty version"));
  std::string_view rest = text;
  if (rest.starts_with('v')) rest.remove_prefix(1);
  // The plus is sought before the dash because build metadata may hold hyphens: "1.0+a-b" has no
  // pre-release.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    if (auto build = parseIdentifiers(rest.substr(plus + 1), "build metadata"); !build)
      return std::unexpected(build.error());
    rest = rest.substr(0, plus);
  }
  SemVer version;
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre_release = parseIdentifiers(rest.substr(dash + 1), "pre-release");
    if (!pre_release) return std::unexpected(pre_release.error());
    version.pre_release = std::move(*pre_release);
    rest = rest.substr(0, dash);
  }
  for (const std::string_view part : split(rest, '.')) {
    std::uint64_t number = 0;
    if (!isDigits(part)) return std::unexpected(core::Errorf("invalid number %q", part));
    // The part is known to be all digits, so the one failure left is a value above 64 bits, such
    // as 18446744073709551616.
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
    if (error != std::errc{}) return std::unexpected(core::Errorf("number %q out of range", part));
    version.numbers.push_back(number);
  }
  return version;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  for (std::size_t i = 0; i < std::max(a.numbers.size(), b.numbers.size()); ++i) {
    const std::uint64_t left = i < a.numbers.size() ? a.numbers[i] : 0;
    const std::uint64_t right = i < b.numbers.size() ? b.numbers[i] : 0;
    if (left != right) return left <=> right;
  }
  // Compares two booleans, false before true: "1.0-rc" gives false and "1.0" true, so the release
  // is greater. Two releases are equal.
  if (a.pre_release.empty() || b.pre_release.empty()) return a.pre_release.empty() <=> b.pre_release.empty();
  for (std::size_t i = 0; i < std::min(a.pre_release.size(), b.pre_release.size()); ++i) {
    if (const auto order = compareIdentifiers(a.pre_release[i], b.pre_release[i]); order != 0) return order;
  }
  // With all shared identifiers equal the shorter list sorts first: "rc" before "rc.1".
  return a.pre_release.size() <=> b.pre_release.size();
}

bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }

}  // namespace mivra::update
