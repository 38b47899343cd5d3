/*
 * Turns an event into a JSON body and posts it, ignoring the result. Send checks the API key and
 * the marker before anything is built, so a switched-off run neither looks up the device
 * identifier nor opens a connection. The free functions share one process-wide object, whose
 * cached marker decision and identifier therefore hold for the whole run.
 */
#include "telemetry/analytics.h"

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/build_info.h"
#include "core/context.h"
#include "core/files.h"
#include "core/json.h"
#include "core/settings.h"
#include "net/http_client.h"

namespace mivra::telemetry {
namespace {

// The value the analytics service is given for what /etc/os-release does not tell.
constexpr std::string_view kUnknown = "unknown";

// The environment variable's value, empty when unset.
std::string environmentValue(const char* name) {
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

Analytics::Analytics(AnalyticsFiles files) : files_(std::move(files)) {}

bool Analytics::canSend() {
  // The optional tells "not yet decided" from a decision of false; a marker created or removed
  // after the first call changes nothing.
  if (!cacheCanSend_) cacheCanSend_ = !core::PathExists(files_.skip_marker);
  return *cacheCanSend_;
}

const std::string& Analytics::DeviceID() {
  if (!deviceID_) deviceID_ = GetDeviceID(files_.device_id);
  return *deviceID_;
}

std::string Analytics::requestBody(const std::string& api_key, const Event& event) {
  const auto os = core::GetOsRelease(files_.os_release);
  const std::optional<Properties> properties = event.Props();
  const std::string language = environmentValue("LANG");

  nlohmann::ordered_json data;
  data["app_version"] = build::Version();
  data["device_id"] = DeviceID();
  // An event without properties sends an explicit null, so the field is present either way.
  data["event_properties"] = properties ? nlohmann::ordered_json(*properties) : nlohmann::ordered_json(nullptr);
  data["event_type"] = event.Type();
  if (!language.empty()) data["language"] = language;
  // When the release file cannot be read, both the name and the version fall back to kUnknown.
  data["os_name"] = os ? os->Id : kUnknown;
  data["os_version"] = os ? os->VersionId : kUnknown;
  data["time"] =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The user is derived from the device: the identifier abc gives the user abc-1.
  data["user_id"] = DeviceID() + "-1";

  nlohmann::ordered_json request;
  request["api_key"] = api_key;
  // The events field is an array even for one event; array() keeps the braces from being read as
  // anything else.
  request["events"] = nlohmann::ordered_json::array({std::move(data)});
  // Bytes that are not UTF-8 (an error text may quote anything) become U+FFFD instead of failing.
  return core::EscapeHtmlCharacters(request.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) +
         "\n";
}

void Analytics::Send(const Event& event) {
  const std::string api_key = settings::AnalyticsApiKey();
  // The key is tested first, so an empty one leaves the marker unchecked and its decision open.
  if (api_key.empty() || !canSend()) return;
  const net::Request request{"POST",
                             settings::AnalyticsUrl(),
                             {{"Content-Type", "application/json"}, {"Accept", "*/*"}},
                             requestBody(api_key, event)};
  // The connect and handshake limits run inside the request limit, so they do not add up to three
  // times kSendTimeout.
  const net::HttpClient client(
      {.connect_timeout = kSendTimeout, .tls_handshake_timeout = kSendTimeout, .request_timeout = kSendTimeout});
  // The outcome is of no use to anyone: the caller goes on whatever the service did.
  (void)client.Do(core::Context::Background().WithTimeout(kSendTimeout), request);
}

Analytics& ProcessAnalytics() {
  // Built on first use; C++ makes that construction happen once even when threads race for it.
  static Analytics analytics;
  return analytics;
}

void Send(const Event& event) { ProcessAnalytics().Send(event); }

std::string DeviceID() { return ProcessAnalytics().DeviceID(); }

}  // namespace mivra::telemetry
