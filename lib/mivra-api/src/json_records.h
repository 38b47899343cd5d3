// Reading the API's JSON envelopes into records and writing request bodies.
#pragma once

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/go_format.h"
#include "core/json_field.h"

namespace mivra::detail {

// The record under "data" (and under `inner` within it, if given) of a JSON body; "failed to decode %q: %w"
// when the body does not fit it.
template <class T>
core::Result<T> decodeData(const std::string& body, const char* inner = nullptr) {
  try {
    T record{};
    const nlohmann::json document = nlohmann::json::parse(body);
    const auto data = document.is_object() ? document.find("data") : document.end();
    if (data != document.end() && inner == nullptr) core::ReadField(document, "data", record);
    if (data != document.end() && inner != nullptr) core::ReadField(*data, inner, record);
    return record;
  } catch (const nlohmann::json::exception& failure) {
    return std::unexpected(core::Errorf("failed to decode %q: %w", body, core::Error(failure.what())));
  }
}

// Adds `value` under `key` unless it is empty (an empty text, a zero number or an empty list).
template <class T>
void putUnlessEmpty(nlohmann::ordered_json& object, const char* key, const T& value) {
  if (value != T{}) object[key] = value;
}

// A number as JSON: integral values as integers, the way the API's clients write them.
inline nlohmann::ordered_json number(double value) {
  if (std::trunc(value) == value && std::fabs(value) < 1e15) return static_cast<std::int64_t>(value);
  return value;
}

}  // namespace mivra::detail
