/*
 * Turns nlohmann JSON values into compact text, with its exceptions caught, logged and returned as
 * errors, and, as a separate step, escapes the characters that matter to HTML in finished JSON
 * text.
 */
#include "core/json.h"

#include <nlohmann/json.hpp>

#include "core/logger.h"

namespace mivra::core {
namespace {

template <class Json>
Result<std::string> marshal(const Json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& failure) {
    // The first dump threw on bad UTF-8, so this one swaps the bad bytes for U+FFFD; with the
    // default handler it would throw again, this time out of the catch block.
    const std::string shown = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    logger::Get().Errorf("failed to marshal %s: %s", shown, failure.what());
    return std::unexpected(Error(failure.what()));
  }
}

}  // namespace

Result<std::string> Marshal(const nlohmann::json& value) { return marshal(value); }

Result<std::string> Marshal(const nlohmann::ordered_json& value) { return marshal(value); }

std::string EscapeHtmlCharacters(const std::string& json) {
  std::string escaped;
  escaped.reserve(json.size());
  for (const char c : json) {
    switch (c) {
      case '<':
        escaped += "\\u003c";
        break;
      case '>':
        escaped += "\\u003e";
        break;
      case '&':
        escaped += "\\u0026";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace mivra::core
