// Usage analytics: each event is posted to the analytics service in one HTTPS request of its own,
// fire and forget. A marker file or an empty API key switches them off.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/os_release.h"
#include "telemetry/analytics_events.h"
#include "telemetry/device_id.h"

namespace mivra::telemetry {

// Analytics are off on a server where this file exists, whatever its content.
inline constexpr std::string_view kSkipMarkerFile = "/root/installer-skip-amplitude";
// The limit of one request: the whole exchange, the TCP connect and the TLS handshake each.
inline constexpr std::chrono::seconds kSendTimeout{5};

// The host files analytics reads; the defaults are the host's own.
struct AnalyticsFiles {
  std::string skip_marker{kSkipMarkerFile};
  std::string device_id{kDeviceIdFile};
  std::string os_release{core::kOsReleasePath};
};

// The analytics of one process: the switch-off decision and the device identifier are fixed on first
// use and kept for the object's life. Used from one thread.
class Analytics {
 public:
  explicit Analytics(AnalyticsFiles files = {});

  // Posts the event to the analytics service (settings AnalyticsUrl and AnalyticsApiKey). Never fails and
  // logs nothing; returns once the answer came or kSendTimeout passed.
  void Send(const Event& event);
  // Whether analytics may be sent: decided on the first call, from whether the skip marker exists.
  bool canSend();
  // The device identifier: GetDeviceID on the first call, the same text afterwards.
  const std::string& DeviceID();

 private:
  // The request body for `event`: compact JSON with <, > and & escaped, ending in a line feed.
  std::string requestBody(const std::string& api_key, const Event& event);

  AnalyticsFiles files_;
  std::optional<bool> cacheCanSend_;
  std::optional<std::string> deviceID_;
};

// The analytics of this process, on the host's own files.
Analytics& ProcessAnalytics();
// Posts the event through ProcessAnalytics(); see Analytics::Send.
void Send(const Event& event);
// The device identifier of ProcessAnalytics(), which is also the installation identifier.
std::string DeviceID();

}  // namespace mivra::telemetry
