// Reading optional fields of JSON answers into records.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace mivra::core {

// Whether the JSON number `value` lies within the range of the integer type T.
template <class T>
bool FitsInteger(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return std::in_range<T>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::in_range<T>(value.get<std::int64_t>());
  // Both limits as doubles are exact: the lowest is 0 or -2^(n-1), and the one past the highest 2^n or 2^(n-1).
  const double number = value.get<double>();
  const double lowest = static_cast<double>(std::numeric_limits<T>::lowest());
  const double past_highest =
      std::is_signed_v<T> ? -lowest : 2.0 * (static_cast<double>(std::numeric_limits<T>::max() / 2) + 1);
  return number >= lowest && number < past_highest;
}

// Reads the field `name` of `json` into `target` when it is present and not null. A number out of an integer
// target's range is an error (std::out_of_range), where the conversion would lose or make up the value.
template <class T>
void ReadField(const nlohmann::json& json, const char* name, T& target) {
  if (!json.is_object()) return;
  const auto field = json.find(name);
  if (field == json.end() || field->is_null()) return;
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (field->is_number() && !FitsInteger<T>(*field)) {
      throw std::out_of_range(std::string(name) + ": " + field->dump() + " is out of range");
    }
  }
  field->get_to(target);
}

}  // namespace mivra::core
