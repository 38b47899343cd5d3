// The usage events the program reports to the maker: each has a type text and, for most, a few
// text properties (an address, a host name, an error's message).
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace mivra::telemetry {

// Event properties by name, in ascending byte order of the names.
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

// A text fixed at compile time: an event type or a property name.
template <std::size_t N>
struct FixedText {
  // Takes the text of a string literal.
  consteval FixedText(const char (&text)[N]) { std::copy_n(text, N, chars); }  // NOLINT(google-explicit-constructor)
  // The text without its terminating null.
  [[nodiscard]] constexpr std::string_view View() const { return {chars, N - 1}; }

  char chars[N]{};
};

// An event of type `kType` without properties.
template <FixedText kType>
class PlainEvent final : public Event {
 public:
  [[nodiscard]] std::string_view Type() const override { return kType.View(); }
};

// An event of type `kType` with one text property named `kName`.
template <FixedText kType, FixedText kName>
class TextEvent final : public Event {
 public:
  explicit TextEvent(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] std::string_view Type() const override { return kType.View(); }
  [[nodiscard]] std::optional<Properties> Props() const override {
    return Properties{{std::string(kName.View()), text_}};
  }

 private:
  std::string text_;
};

// An event of type `kType` with the message of an error as its "error" property.
template <FixedText kType>
class ErrorEvent final : public Event {
 public:
  explicit ErrorEvent(core::Error error) : error_(std::move(error)) {}
  [[nodiscard]] std::string_view Type() const override { return kType.View(); }
  [[nodiscard]] std::optional<Properties> Props() const override { return Properties{{"error", error_.Message()}}; }

 private:
  core::Error error_;
};

// An event of type `kType` about a failure on a host: the "hostname" and the "error" message.
template <FixedText kType>
class HostFailureEvent final : public Event {
 public:
  HostFailureEvent(std::string hostname, core::Error error)
      : hostname_(std::move(hostname)), error_(std::move(error)) {}
  [[nodiscard]] std::string_view Type() const override { return kType.View(); }
  [[nodiscard]] std::optional<Properties> Props() const override {
    return Properties{{"hostname", hostname_}, {"error", error_.Message()}};
  }

 private:
  std::string hostname_;
  core::Error error_;
};

// The wizard started.
using EventWizardStart = PlainEvent<"installer_wizard_start">;
// The EULA was accepted in the wizard.
using EventWizardEulaAccepted = PlainEvent<"installer_wizard_eula_accepted">;
// The EULA was declined in the wizard.
using EventWizardEulaNotAccepted = PlainEvent<"installer_wizard_eula_not_accepted">;
// The wizard accepted the administrator's e-mail address.
using EventWizardSuccessEmail = TextEvent<"installer_wizard_success_email", "email">;
// The wizard rejected the input given as an e-mail address.
using EventWizardInvalidEmail = TextEvent<"installer_wizard_invalid_email", "invalid_email">;
// The wizard accepted the hostname.
using EventWizardSuccessHostname = TextEvent<"installer_wizard_success_hostname", "hostname">;
// The wizard rejected a hostname for this error.
using EventWizardInvalidHostname = ErrorEvent<"installer_wizard_invalid_hostname">;
// The wizard has every answer; it carries the hostname.
using EventWizardDone = TextEvent<"installer_wizard_done", "hostname">;
// The installation started from the wizard failed.
using EventWizardFailed = HostFailureEvent<"installer_wizard_failed">;
// The wizard was interrupted; it carries the hostname.
using EventWizardInterrupted = TextEvent<"installer_wizard_interrupted", "hostname">;
// The installation was asked for without accepting the EULA.
using EventEulaNotAccepted = PlainEvent<"installer_eula_not_accepted">;
// Every pre-check passed.
using EventInstallationPreChecksSuccessful = PlainEvent<"installer_installation_pre_checks_successful">;
// A pre-check failed with this error.
using EventInstallationPreChecksFailed = ErrorEvent<"installer_installation_pre_checks_failed">;
// The installer replaced itself with a newer version.
using EventInstallationInstallerSelfUpdateSuccessful =
    PlainEvent<"installer_installation_installer_self_update_successful">;
// Docker and the other host packages are installed.
using EventInstallationInstallDependenciesSuccessful =
    PlainEvent<"installer_installation_install_dependencies_successful">;
// Every service image was pulled.
using EventInstallationPullImagesSuccessful = PlainEvent<"installer_installation_pull_images_successful">;
// The stack was deployed.
using EventInstallationStackDeploySuccessful = PlainEvent<"installer_installation_stack_deploy_successful">;
// The services answered after the deployment.
using EventInstallationInstallServicesStartSuccessful = PlainEvent<"installer_installation_services_start_successful">;
// The administrator accounts were created.
using EventInstallationInstallAdminsCreatedSuccessful = PlainEvent<"installer_installation_admins_created_successful">;
// The installation succeeded on the hostname.
using EventInstallationSuccessful = TextEvent<"installer_installation_successful", "hostname">;
// The installation failed.
using EventInstallationFailed = HostFailureEvent<"installer_installation_failed">;
// An installation was purged; the purge knows no hostname and sends an empty one.
using EventInstallationPurged = TextEvent<"installer_installation_purged", "hostname">;

// The installation of the hostname for the administrator's e-mail address started.
class EventInstallationStarted final : public Event {
 public:
  EventInstallationStarted(std::string hostname, std::string email)
      : hostname_(std::move(hostname)), email_(std::move(email)) {}
  [[nodiscard]] std::string_view Type() const override { return "installer_installation_started"; }
  [[nodiscard]] std::optional<Properties> Props() const override {
    return Properties{{"hostname", hostname_}, {"email", email_}};
  }

 private:
  std::string hostname_;
  std::string email_;
};

}  // namespace mivra::telemetry
