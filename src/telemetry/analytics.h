// Usage analytics: the events the installation reports to the maker.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mivra::telemetry {

// Event properties by name.
using Properties = std::map<std::string, std::string>;

// One analytics event: its type text and its properties (nothing for an event without any).
class Event {
 public:
  virtual ~Event() = default;
  // The event type text.
  [[nodiscard]] virtual std::string_view Type() const = 0;
  // The event's properties; nothing when it has none.
  [[nodiscard]] virtual std::optional<Properties> Props() const { return std::nullopt; }
};

// Every pre-check passed.
class EventInstallationPreChecksSuccessful final : public Event {
 public:
  [[nodiscard]] std::string_view Type() const override { return "installer_installation_pre_checks_successful"; }
};

// One pre-check failed.
class EventInstallationPreChecksFailed final : public Event {
 public:
  explicit EventInstallationPreChecksFailed(core::Error error) : error_(std::move(error)) {}
  [[nodiscard]] std::string_view Type() const override { return "installer_installation_pre_checks_failed"; }
  [[nodiscard]] std::optional<Properties> Props() const override { return Properties{{"error", error_.Message()}}; }

 private:
  core::Error error_;
};

// An installation was purged.
class EventInstallationPurged final : public Event {
 public:
  explicit EventInstallationPurged(std::string hostname = "") : hostname_(std::move(hostname)) {}
  [[nodiscard]] std::string_view Type() const override { return "installer_installation_purged"; }
  [[nodiscard]] std::optional<Properties> Props() const override { return Properties{{"hostname", hostname_}}; }

 private:
  std::string hostname_;
};

// Reports the event; never fails its caller. Delivery to the analytics service is not built yet,
// so nothing leaves the host.
void Send(const Event& event);

}  // namespace mivra::telemetry
