#include "cli/flag_set.h"

#include <cstdint>
#include <expected>
#include <iterator>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <utility>

#include "core/go_format.h"

namespace mivra::cli {
namespace {

// Lower-cases an ASCII letter.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Parses an int the way Go's strconv.ParseInt does with base 0: optional sign, then decimal,
// 0x hex, 0o or leading-0 octal, or 0b binary, with underscores allowed between digits.
// The error is "parse error" or "value out of range".
std::expected<int, std::string_view> parseInt(std::string_view text) {
  static constexpr std::string_view kSyntax = "parse error";
  static constexpr std::string_view kRange = "value out of range";
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  if (text.empty()) return std::unexpected(kSyntax);

  std::uint64_t base = 10;
  bool after_digit = false;  // a base prefix counts as a digit for underscore placement
  if (text[0] == '0') {
    base = 8;  // a lone leading 0 stays in the digits: it is a valid octal digit
    const char kind = text.size() >= 3 ? lower(text[1]) : '\0';
    if (kind == 'x' || kind == 'o' || kind == 'b') {
      base = kind == 'x' ? 16 : kind == 'o' ? 8 : 2;
      text.remove_prefix(2);
      after_digit = true;
    }
  }

  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<int>::max()) + (negative ? 1 : 0);
  std::uint64_t magnitude = 0;
  bool underscores_ok = true;
  for (const char c : text) {
    if (c == '_') {
      underscores_ok = underscores_ok && after_digit;
      after_digit = false;
      continue;
    }
    std::uint64_t digit = base;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint64_t>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = static_cast<std::uint64_t>(lower(c) - 'a' + 10);
    }
    if (digit >= base) return std::unexpected(kSyntax);
    magnitude = magnitude * base + digit;
    if (magnitude > limit) return std::unexpected(kRange);
    after_digit = true;
  }
  if (!underscores_ok || !after_digit) return std::unexpected(kSyntax);
  const auto value = static_cast<std::int64_t>(magnitude);
  return static_cast<int>(negative ? -value : value);
}

// Parses a boolean the way Go's strconv.ParseBool does.
std::optional<bool> parseBool(std::string_view text) {
  for (const std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (const std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

// Go's usage convention: the first `quoted` word in the usage text names the flag's value.
// Returns that name (or `fallback`) and the usage text with the back quotes removed.
std::pair<std::string, std::string> unquoteUsage(std::string_view usage, std::string_view fallback) {
  const auto open = usage.find('`');
  const auto close = open == std::string_view::npos ? open : usage.find('`', open + 1);
  if (close == std::string_view::npos) return {std::string(fallback), std::string(usage)};
  std::string placeholder(usage.substr(open + 1, close - open - 1));
  return {placeholder, std::string(usage.substr(0, open)) + placeholder + std::string(usage.substr(close + 1))};
}

// Failed outcome with `error`.
FlagParse failure(std::string error) { return {FlagParse::Outcome::Failed, std::move(error)}; }

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::Text(std::string* target, std::string name, std::string default_value, std::string usage) {
  define(std::move(name),
         {target, "string", default_value.empty() ? "" : core::Quote(default_value), std::move(usage)});
  *target = std::move(default_value);
}

void FlagSet::Integer(int* target, std::string name, int default_value, std::string usage) {
  define(std::move(name), {target, "int", default_value == 0 ? "" : std::to_string(default_value), std::move(usage)});
  *target = default_value;
}

void FlagSet::Boolean(bool* target, std::string name, bool default_value, std::string usage) {
  define(std::move(name), {target, "", default_value ? "true" : "", std::move(usage)});
  *target = default_value;
}

void FlagSet::define(std::string name, Flag flag) {
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    throw std::logic_error("bad flag name: " + core::Quote(name));
  }
  if (flags_.contains(name)) throw std::logic_error(name_ + " flag redefined: " + name);
  flags_.emplace(std::move(name), std::move(flag));
}

FlagParse FlagSet::Parse(const std::vector<std::string>& args) {
  args_.clear();
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    ++next;
    if (arg == "--") break;

    std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + arg);
    std::optional<std::string_view> value;
    if (const auto equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    const auto found = flags_.find(name);
    if (found == flags_.end()) {
      if (name == "h" || name == "help") return {FlagParse::Outcome::HelpRequested, {}};
      return failure("flag provided but not defined: -" + std::string(name));
    }
    const Flag& flag = found->second;
    // Text and integer flags take the next argument as their value, whatever it looks like.
    if (!value && !std::holds_alternative<bool*>(flag.target) && next < args.size()) value = args[next++];
    if (std::string error = setValue(name, flag, value); !error.empty()) return failure(std::move(error));
  }
  args_.assign(std::next(args.begin(), static_cast<std::ptrdiff_t>(next)), args.end());
  return {FlagParse::Outcome::Parsed, {}};
}

std::string FlagSet::setValue(std::string_view name, const Flag& flag, std::optional<std::string_view> value) {
  if (bool* const* target = std::get_if<bool*>(&flag.target)) {
    const std::optional<bool> parsed = value ? parseBool(*value) : std::optional<bool>(true);
    if (!parsed) return "invalid boolean value " + core::Quote(*value) + " for -" + std::string(name) + ": parse error";
    **target = *parsed;
    return {};
  }
  if (!value) return "flag needs an argument: -" + std::string(name);
  if (std::string* const* target = std::get_if<std::string*>(&flag.target)) {
    **target = *value;
    return {};
  }
  const std::expected<int, std::string_view> parsed = parseInt(*value);
  if (!parsed) {
    return "invalid value " + core::Quote(*value) + " for flag -" + std::string(name) + ": " +
           std::string(parsed.error());
  }
  *std::get<int*>(flag.target) = *parsed;
  return {};
}

void FlagSet::PrintUsage(std::ostream& out) const {
  out << (name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n");
  for (const auto& [name, flag] : flags_) {
    const auto [placeholder, usage] = unquoteUsage(flag.usage, flag.type_name);
    std::string line = "  -" + name;
    if (!placeholder.empty()) line += " " + placeholder;
    // A one-letter flag without a placeholder keeps its usage on the same line; four spaces
    // before the tab align the others for both 4- and 8-column tab stops.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (const char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    if (!flag.shown_default.empty()) line += " (default " + flag.shown_default + ")";
    out << line << '\n';
  }
}

}  // namespace mivra::cli
