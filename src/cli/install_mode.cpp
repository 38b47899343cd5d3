#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli/modes.h"
#include "cli/prompt.h"
#include "cli/wizard.h"
#include "config/config_file.h"
#include "config/validate.h"
#include "core/build_info.h"
#include "core/locale.h"
#include "core/logger.h"
#include "install/final_message.h"
#include "install/installer.h"
#include "install/pre_checks.h"
#include "telemetry/analytics.h"

namespace mivra::cli {
namespace {

// Runs every pre-check; lists the failures on standard output and reports each one.
bool preChecksPassed() {
  const std::vector<core::Error> errors = install::RunAllPreChecks();
  if (errors.empty()) {
    telemetry::Send(telemetry::EventInstallationPreChecksSuccessful());
    return true;
  }
  const locale::Printer printer = locale::Get();
  printer.Printf("Installation pre-checks were not passed:\n");
  for (const core::Error& error : errors) {
    printer.Printf("- %s\n", error);
    telemetry::Send(telemetry::EventInstallationPreChecksFailed(error));
  }
  return false;
}

// Ends the run unless the operator accepted the licence agreement on the command line.
void requireAcceptedEula(const DefaultFlags& flags) {
  if (flags.accept_eula) return;
  telemetry::Send(telemetry::EventEulaNotAccepted());
  logger::Get().FatalNoReportf("%s", locale::Get().Sprintf("End-User License Agreement is not accepted"));
}

// The wizard's answers; a failed wizard is reported and ends the run.
WizardAnswers askTheWizard() {
  auto answers = runWizard(WizardHost::Machine());
  if (answers) return *answers;
  if (answers.error().Message() == kInterrupted) {
    telemetry::Send(telemetry::EventWizardInterrupted(""));
  } else {
    telemetry::Send(telemetry::EventWizardFailed("", answers.error()));
  }
  logger::Get().FatalNoReportf("%s", answers.error());
}

// The configuration of -install-by; one that cannot be read or has invalid values ends the run.
config::Config readInstallationConfig(const std::string& path) {
  auto conf = config::ReadConfig(path);
  if (!conf) logger::Get().Fatalf("failed to read config %q: %s", path, conf.error());
  std::vector<std::string> problems;
  for (const core::Error& error : config::Validate(core::Context::Background(), *conf)) {
    std::cout << error.Message() << "\n";
    problems.push_back(error.Message());
  }
  if (!problems.empty()) logger::Get().Fatalf("failed to validate config %q: %s", path, problems);
  return std::move(*conf);
}

// Ends a failed installation; with -quiet and -format json a JSON report carries the error first.
[[noreturn]] void failInstallation(const core::Error& error, bool quiet, const std::string& format) {
  if (quiet && format == "json") {
    install::PrintJsonFinalMessage(
        install::FinalMessage{.AppURL = "", .Admins = std::nullopt, .Issues = {error.Message()}, .Success = false});
  }
  logger::Get().FatalNoReportf("%s", error);
}

}  // namespace

int RunInstall(const Invocation& run) {
  DefaultFlags& flags = run.line.flags;
  if (!flags.install_version.empty()) {
    build::SetVersion(flags.install_version);
    flags.update_installer = false;
  }
  if (!preChecksPassed()) return 1;
  install::Installer installer;
  installer.UpdateInstaller = flags.update_installer;
  installer.OutputFormat = flags.format;
  installer.PostConfigPath = flags.post_config;
  // The source of the installation: a configuration file, the e-mail address and hostname, or the wizard.
  std::string hostname = flags.hostname;
  core::Result<void> installed;
  if (!flags.install_by.empty()) {
    requireAcceptedEula(flags);
    const config::Config conf = readInstallationConfig(flags.install_by);
    installer.Conf = conf;
    installed = installer.InstallBy(conf);
  } else if (!flags.admin_email.empty() && !flags.hostname.empty()) {
    requireAcceptedEula(flags);
    installed = installer.InstallByEmailAndHostname(flags.admin_email, flags.hostname);
  } else {
    const WizardAnswers answers = askTheWizard();
    hostname = answers.hostname;
    installed = installer.InstallByEmailAndHostname(answers.email, answers.hostname);
  }
  if (!installed) {
    telemetry::Send(telemetry::EventInstallationFailed(hostname, installed.error()));
    failInstallation(installed.error(), flags.quiet, flags.format);
  }
  telemetry::Send(telemetry::EventInstallationSuccessful(hostname));
  return 0;
}

}  // namespace mivra::cli
