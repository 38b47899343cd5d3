// The installation's finishing phase: the API's start, the administrators, the broker, the provisioning
// file, the login banner and the final report.
#include <optional>
#include <string>
#include <vector>

#include "config/host_address.h"
#include "core/locale.h"
#include "core/logger.h"
#include "docker/console.h"
#include "docker/stack.h"
#include "host/banner.h"
#include "host/systemd.h"
#include "install/final_message.h"
#include "install/installer.h"
#include "net/dns.h"
#include "net/tcp_dial.h"
#include "net/tls_trust.h"
#include "telemetry/analytics.h"
#include "telemetry/crash_report.h"

namespace mivra::install {
namespace {

// The console of the configured API service in the stack the installation's commands run in.
docker::Console apiConsole(const config::Config& conf, const InstallWaits& waits) {
  return docker::Console{.api_service = conf.Docker.ServiceNameApi,
                         .stack = std::string(docker::kConsoleStack),
                         .interval = waits.console_interval};
}

// The address that answers once the API has started: the API's base address followed by "/meta".
std::string apiProbeUrl(const config::Config& conf) {
  std::string url = conf.GetUrlApi();
  if (url.ends_with('/')) url.pop_back();
  return url + "/meta";
}

}  // namespace

// Runs the finishing steps in order and returns nothing: a failed step does not stop the later
// ones. Failures that the operator must see are gathered in `issues`, which decides whether the
// report shows success; the others are only logged.
void Installer::installationFinished() {
  auto& log = logger::Get();
  const locale::Printer printer = locale::Get();
  std::vector<std::string> issues;
  // Logs `error` at error level and keeps it as an issue of the report.
  const auto issue = [&](const core::Error& error) {
    log.Log(logger::Level::Error, error.Message());
    issues.push_back(error.Message());
  };

  const std::string app_url = Conf.GetUrlUiAdminArea();
  log.Log(logger::Level::Info, printer.Sprintf("Wait %s for all services to start...", Waits.api_start));
  // A failed probe is recorded as an issue, and the steps below are still tried.
  if (!docker::StackProbeHttpService(Host.context, apiProbeUrl(Conf), Waits.api_start)) {
    const std::string not_started = printer.Sprintf("The API service was not started.");
    log.Log(logger::Level::Warning, not_started);
    issues.push_back(not_started);
  }
  telemetry::Send(telemetry::EventInstallationInstallServicesStartSuccessful{});

  // Logged at debug level only, so a failed registration does not turn the report into one with
  // issues.
  if (auto registered = setUUID(); !registered) {
    log.Debugf("failed to set the installation uuid: %s", registered.error());
  }
  // Has to run before provisioning and the report, because both read the Admins it fills.
  if (auto created = createAdmins(); !created) issue(created.error());
  telemetry::Send(telemetry::EventInstallationInstallAdminsCreatedSuccessful{});

  if (auto reached = checkConnectToRabbitMQ(); !reached) issue(reached.error());
  // A failed update check is logged as an error but kept out of `issues`, so the installation can
  // still count as successful.
  if (auto checked = checkForUpdates(); !checked) log.Log(logger::Level::Error, checked.error().Message());

  if (PostConfig.Apply) {
    PostConfig.URL = Conf.GetUrlApiEndPoint();
    // Provisioning logs in as one of the new administrators; with several, any one of them will do.
    for (const auto& [email, admin] : Admins) {
      PostConfig.Email = admin.Email;
      PostConfig.Password = admin.Password;
    }
    if (auto provisioned = PostConfig.Run(Host.context); !provisioned) issues.push_back(provisioned.error().Message());
  }

  if (auto banner = host::SetupBanner(); !banner) log.Warnf("failed to setup shell banner: %s", banner.error());

  // Success is derived from the same list that is passed as Issues, which keeps the two in
  // agreement as FinalMessage requires.
  PrintFinalMessage(FinalMessage{.AppURL = app_url, .Admins = Admins, .Issues = issues, .Success = issues.empty()},
                    OutputFormat);
  for (const std::string& text : issues) telemetry::CaptureMessage(text);
}

core::Result<void> Installer::setUUID() const {
  return apiConsole(Conf, Waits).SetUuid(Host.context, telemetry::DeviceID());
}

// Rebuilds Admins from the configured list and stops at the first failure. Administrators handled
// before it stay in Admins and so still appear in the final report, while those after it are not
// attempted.
core::Result<void> Installer::createAdmins() {
  Admins.clear();
  for (const config::User& admin : Conf.Admins) {
    auto password = createAdmin(admin.Email);
    if (!password) return std::unexpected(core::Errorf("failed to create admin %q: %w", admin.Email, password.error()));
    auto link = getAuthLink(admin.Email);
    if (!link) return std::unexpected(core::Errorf("failed to get auth link for %q: %w", admin.Email, link.error()));
    // Stored only once both the password and the link are there, so no entry is half filled. A
    // repeated e-mail replaces the earlier entry.
    Admins[admin.Email] = config::User{.AuthLink = *link, .Email = admin.Email, .Password = *password};
  }
  return {};
}

core::Result<std::string> Installer::createAdmin(const std::string& email) const {
  return apiConsole(Conf, Waits).CreateAdmin(Host.context, email);
}

core::Result<std::string> Installer::getAuthLink(const std::string& email) const {
  return apiConsole(Conf, Waits).GetAuthLink(Host.context, email);
}

core::Result<void> Installer::checkConnectToRabbitMQ() const {
  const std::string address = core::Sprintf(
      "%s:%d",
      config::DialAddress(Host.context, Conf.App.Host,
                          {std::string(net::kResolvConfPath), [] { return host::GetSystemdResolvers(); }}),
      Conf.Ampq.AmpqPort);
  std::optional<core::Error> last_error;
  const core::PollOutcome outcome = core::PollTicks(Host.context, Waits.broker_interval, Waits.broker_limit, [&] {
    auto connection = net::DialTcp(address, Waits.broker_attempt);
    if (connection) return true;
    // Each failed attempt replaces the error, leaving the most recent one for the message below.
    last_error = connection.error();
    return false;
  });
  if (outcome == core::PollOutcome::Satisfied) return {};
  // The cause is the last dial error if there was one, then the context's own error, and the fixed
  // text when neither exists.
  const core::Error cause = last_error.value_or(Host.context.Err().value_or(core::Error("context deadline exceeded")));
  return std::unexpected(core::Errorf("failed to wait connection to RabbitMQ %s: %w", address, cause));
}

core::Result<void> Installer::checkForUpdates() const { return apiConsole(Conf, Waits).CheckForUpdates(Host.context); }

}  // namespace mivra::install
