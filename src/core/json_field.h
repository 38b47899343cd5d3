// Reading optional fields of JSON answers into records.
#pragma once

#include <nlohmann/json.hpp>

namespace mivra::core {

// Reads the field `name` of `json` into `target` when it is present and not null.
template <class T>
void ReadField(const nlohmann::json& json, const char* name, T& target) {
  if (!json.is_object()) return;
  if (auto field = json.find(name); field != json.end() && !field->is_null()) field->get_to(target);
}

}  // namespace mivra::core
