/*
 * Leads through three questions in a fixed order, agreement, e-mail address and hostname, and
 * returns the last two answers. What depends on the machine comes in through WizardHost, so the
 * flow can run against substitutes. The first failed question ends the wizard with its error, and
 * telemetry events mark the start, the outcomes and the end.
 */
#include "cli/wizard.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "config/validate.h"
#include "core/build_info.h"
#include "core/email_address.h"
#include "core/locale.h"
#include "core/logger.h"
#include "core/settings.h"
#include "net/dns.h"
#include "telemetry/analytics.h"

namespace mivra::cli {
namespace {

// The product's name as the wizard shows it.
constexpr std::string_view kProductName = "MIVRA";

// The host name of this machine.
core::Result<std::string> machineHostname() {
  std::array<char, 256> name{};
  // One byte less than the zeroed buffer is offered, so the name stays terminated even if
  // gethostname cuts it off without a terminator.
  if (::gethostname(name.data(), name.size() - 1) != 0) return std::unexpected(core::SystemError("gethostname", errno));
  return std::string(name.data());
}

// The hostname to propose: the host name when it passes the check, else the outbound address when there is one.
std::optional<std::string> proposedHostname(const WizardHost& host, const locale::Printer& printer) {
  std::string name;
  if (auto found = host.os_hostname(); found) {
    name = *found;
  } else {
    logger::Get().Warnf("%s", printer.Sprintf("failed to get the OS hostname: %s", found.error()));
  }
  // A failed lookup leaves the name empty and it is checked all the same. If no address is found
  // either, a name that failed the check remains the proposal.
  if (!host.validate_hostname(name)) {
    if (auto address = host.outbound_ipv4()) name = *address;
  }
  // Without a proposal Ask refuses an empty answer instead of returning an empty hostname.
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

WizardHost WizardHost::Machine() {
  return WizardHost{
      .prompt = Prompt(),
      .validate_hostname =
          [](const std::string& name) { return config::ValidateHostname(core::Context::Background(), name); },
      .os_hostname = machineHostname,
      .outbound_ipv4 = net::OutboundIPv4,
      .quit = [] { std::exit(0); },
  };
}

core::Result<WizardAnswers> runWizard(const WizardHost& host) {
  telemetry::Send(telemetry::EventWizardStart());
  const locale::Printer printer = locale::Get();
  // A copy is needed because the host is const while Choose and Ask are not const.
  Prompt prompt = host.prompt;
  prompt.Print(printer.Sprintf("%s Installer V%s\n", kProductName, build::Version()));

  const auto accepted = prompt.Choose(
      printer.Sprintf("You need to accept our EULA to continue %s?", settings::EulaUrl()),
      {printer.Sprintf("Accept and continue"), printer.Sprintf("Quit")}, [&host](const std::string& answer) {
        // Choose has already limited the number to 1 or 2. The check runs after readAnswer has
        // returned, so the terminal settings are restored before quit ends the process.
        if (answer != "1") {
          telemetry::Send(telemetry::EventWizardEulaNotAccepted());
          host.quit();
        }
        // Also reached if quit returns, in which case the wizard goes on as after consent; a
        // substituted quit must therefore not return.
        return core::Result<void>();
      });
  if (!accepted) return std::unexpected(accepted.error());
  telemetry::Send(telemetry::EventWizardEulaAccepted());

  // With no proposal, Enter alone is refused inside Ask and the lambda does not see it.
  const auto email = prompt.Ask(
      printer.Sprintf("Please provide an email address of your first admin user"), std::nullopt,
      [&printer](const std::string& answer) -> core::Result<void> {
        if (core::IsEmailAddress(answer)) return {};
        telemetry::Send(telemetry::EventWizardInvalidEmail(answer));
        return std::unexpected(core::Error(printer.Sprintf("failed to validate the email format: %s", answer)));
      });
  if (!email) return std::unexpected(email.error());
  telemetry::Send(telemetry::EventWizardSuccessEmail(*email));

  // The proposal is worked out before Ask prints anything, so a warning about the host name
  // appears above the question.
  const auto hostname = prompt.Ask(printer.Sprintf("Provide the resolvable hostname or IP address of this server"),
                                   proposedHostname(host, printer), host.validate_hostname);
  // Covers each way the question can fail, including an interrupt or the end of input, not just a
  // rejected name.
  if (!hostname) {
    telemetry::Send(telemetry::EventWizardInvalidHostname(hostname.error()));
    return std::unexpected(hostname.error());
  }
  telemetry::Send(telemetry::EventWizardSuccessHostname(*hostname));
  telemetry::Send(telemetry::EventWizardDone(*hostname));
  return WizardAnswers{*email, *hostname};
}

}  // namespace mivra::cli
