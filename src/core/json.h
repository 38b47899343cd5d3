// JSON encoding that logs its failures.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/error.h"

namespace mivra::core {

// The compact JSON text of `value`. A failure (a text that is not valid UTF-8) is logged at error
// level as "failed to marshal <value>: <reason>", the value shown as JSON with bad bytes replaced.
Result<std::string> Marshal(const nlohmann::json& value);
// The same for a JSON value that keeps its keys in insertion order.
Result<std::string> Marshal(const nlohmann::ordered_json& value);
// JSON text `json` with every <, > and & written as a \u escape; they occur only inside its strings, so
// the text stays the same JSON value.
std::string EscapeHtmlCharacters(const std::string& json);

}  // namespace mivra::core
