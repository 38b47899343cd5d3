// Printing in the notation operators know from the program's messages:
// printf verbs (%s %v %q %d %w %t %T %f %x), %q quoting, bracketed lists, maps and durations.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <ctime>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/error.h"

namespace mivra::core {

// A type name printed by the %T verb.
struct TypeName {
  std::string_view name;  // e.g. "*docker.Info"
};

// One value handed to Sprintf; it refers to the caller's value for the length of the call.
class FormatArg {
 public:
  FormatArg(std::string_view text) : value_(text) {}                      // NOLINT(google-explicit-constructor)
  FormatArg(const std::string& text) : value_(std::string_view(text)) {}  // NOLINT
  FormatArg(const char* text) : value_(std::string_view(text)) {}         // NOLINT
  FormatArg(bool flag) : value_(flag) {}                                  // NOLINT
  template <std::signed_integral T>
  FormatArg(T number) : value_(static_cast<std::int64_t>(number)) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FormatArg(T number) : value_(static_cast<std::uint64_t>(number)) {}  // NOLINT
  FormatArg(double number) : value_(number) {}                                                          // NOLINT
  FormatArg(const Error& error) : value_(&error) {}                                                     // NOLINT
  FormatArg(const std::vector<std::string>& list) : value_(&list) {}                                    // NOLINT
  FormatArg(const std::map<std::string, std::string>& map) : value_(&map) {}                            // NOLINT
  template <class Rep, class Period>
  FormatArg(std::chrono::duration<Rep, Period> duration)  // NOLINT
      : value_(std::chrono::duration_cast<std::chrono::nanoseconds>(duration)) {}
  FormatArg(TypeName type) : value_(type) {}  // NOLINT

  using Value = std::variant<std::string_view, bool, std::int64_t, std::uint64_t, double, const Error*,
                             const std::vector<std::string>*, const std::map<std::string, std::string>*,
                             std::chrono::nanoseconds, TypeName>;
  // The value held.
  [[nodiscard]] const Value& Get() const { return value_; }

 private:
  Value value_;
};

// Formats `format` with Go's printf verbs over `args`.
std::string SprintfArgs(std::string_view format, std::span<const FormatArg> args);

// Formats `format` with Go's printf verbs: Sprintf("failed to start %q: %w", cmd, err).
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  // One spare element keeps the array non-empty when there are no arguments.
  const FormatArg packed[] = {FormatArg(args)..., FormatArg(false)};
  return SprintfArgs(format, std::span<const FormatArg>(packed, sizeof...(Args)));
}

// An error with a formatted message; the first Error among `args` becomes its cause.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::string message = Sprintf(format, args...);
  const Error* cause = nullptr;
  auto take_cause = [&cause](const auto& arg) {
    if constexpr (std::same_as<std::decay_t<decltype(arg)>, Error>) {
      if (cause == nullptr) cause = &arg;
    }
  };
  (take_cause(args), ...);
  return cause != nullptr ? Error(std::move(message), *cause) : Error(std::move(message));
}

// Double-quoted text with backslash escapes for quotes, backslashes and unprintable runes.
std::string Quote(std::string_view text);
// A list as "[a b c]".
std::string FormatList(std::span<const std::string> items);
// A list of quoted texts as ["a" "b"].
std::string FormatQuotedList(std::span<const std::string> items);
// A map as "map[k:v k2:v2]", keys sorted.
std::string FormatMap(const std::map<std::string, std::string>& map);
// A duration as "3m0s", "1h0m0s", "1.5s", "500ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds duration);
// A moment in local time as RFC 3339: "2026-12-15T04:44:07+01:00", or "...Z" where local time is UTC.
std::string FormatRfc3339(std::time_t when);

}  // namespace mivra::core
