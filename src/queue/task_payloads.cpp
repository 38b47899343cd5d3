/*
 * Turns the JSON body of a control plane task into a typed payload and checks the form of host
 * names and addresses. Each reader gives readPayload a function that copies the fields of its
 * task; readPayload parses the body, insists on an object and names the body in its errors.
 * Reading checks types alone, so the form of a value is tested only where CheckHostnameSyntax or
 * IsHttpsUrl is called.
 */
#include "queue/task_payloads.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/go_format.h"
#include "core/strings.h"

namespace mivra::queue {
namespace {

constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxHostname = 253;

// Reads the integer at `key` of `object` into `target`; fails on any other type.
core::Result<void> readInteger(const nlohmann::json& object, const char* key, std::int64_t& target) {
  const auto field = object.find(key);
  // A missing or null key leaves the target untouched, so the payload keeps its default: {} reads
  // as task 0.
  if (field == object.end() || field->is_null()) return {};
  // The library holds parsed integers from zero up as unsigned, so 9223372036854775808 counts as
  // an integer although it is one too large for the target; the second test refuses it. 5.0 is
  // refused as a floating-point number.
  if (!field->is_number_integer() ||
      (field->is_number_unsigned() && field->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    return std::unexpected(core::Errorf("key %q holds %s, not an integer", key, field->dump()));
  }
  target = field->get<std::int64_t>();
  return {};
}

// Reads the text at `key` of `object` into `target`; fails on any other type.
core::Result<void> readText(const nlohmann::json& object, const char* key, std::string& target) {
  const auto field = object.find(key);
  if (field == object.end() || field->is_null()) return {};
  if (!field->is_string()) return std::unexpected(core::Errorf("key %q holds %s, not a text", key, field->dump()));
  target = field->get<std::string>();
  return {};
}

// Parses `body` as a JSON object and hands it to `fill`; any failure names the body.
template <class Payload>
core::Result<Payload> readPayload(const std::string& body,
                                  const std::function<core::Result<void>(const nlohmann::json&, Payload&)>& fill) {
  const auto unreadable = [&body](const std::string& cause) {
    return std::unexpected(core::Errorf("failed to unmarshal payload %q: %s", body, cause));
  };
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& failure) {
    return unreadable(failure.what());
  }
  // Texts such as [] or 7 are valid JSON too, and looking up a key in them finds nothing, so
  // without this test they would read as a payload of defaults.
  if (!json.is_object()) return unreadable("the payload is not a JSON object");
  Payload payload;
  if (auto filled = fill(json, payload); !filled) return unreadable(filled.error().Message());
  return payload;
}

// Accepts a-b but not -a or a-. The test for empty comes first because front and back need at
// least one character.
bool isLabel(std::string_view label) {
  // The cast matters because isalnum is undefined for the negative values a plain char can take.
  const auto allowed = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-'; };
  return !label.empty() && label.size() <= kMaxLabel && label.front() != '-' && label.back() != '-' &&
         std::ranges::all_of(label, allowed);
}

// The buffer has the size of an IPv6 address and so holds either kind; its content is dropped, as
// only the success of the parse counts.
bool isIpAddress(const std::string& text) {
  unsigned char address[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), address) == 1 || ::inet_pton(AF_INET6, text.c_str(), address) == 1;
}

}  // namespace

core::Result<ChangeHostnamePayload> ReadChangeHostnamePayload(const std::string& body) {
  return readPayload<ChangeHostnamePayload>(
      body, [](const nlohmann::json& json, ChangeHostnamePayload& payload) -> core::Result<void> {
        if (auto id = readInteger(json, "task_id", payload.TaskId); !id) return id;
        return readText(json, "hostname", payload.Hostname);
      });
}

core::Result<PrepareUpdatePayload> ReadPrepareUpdatePayload(const std::string& body) {
  return readPayload<PrepareUpdatePayload>(
      body, [](const nlohmann::json& json, PrepareUpdatePayload& payload) -> core::Result<void> {
        // The first field of a wrong type ends the reading, so the error tells of that one alone.
        if (auto id = readInteger(json, "task_id", payload.TaskId); !id) return id;
        if (auto version = readText(json, "version", payload.Version); !version) return version;
        return readText(json, "installer_url", payload.InstallerUrl);
      });
}

core::Result<RunUpdatePayload> ReadRunUpdatePayload(const std::string& body) {
  return readPayload<RunUpdatePayload>(body, [](const nlohmann::json& json, RunUpdatePayload& payload) {
    return readInteger(json, "task_id", payload.TaskId);
  });
}

core::Result<void> CheckHostnameSyntax(std::string_view hostname) {
  // Tried first because the colons of an IPv6 address such as ::1 are not allowed in a label.
  if (isIpAddress(std::string(hostname))) return {};
  const bool name =
      hostname.size() <= kMaxHostname &&
      std::ranges::all_of(core::Split(hostname, '.'), [](const std::string& label) { return isLabel(label); });
  if (!name) return std::unexpected(core::Errorf("hostname %q is not a valid host name or IP address", hostname));
  return {};
}

bool IsHttpsUrl(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() > kScheme.size() && std::ranges::equal(url.substr(0, kScheme.size()), kScheme, [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

}  // namespace mivra::queue
