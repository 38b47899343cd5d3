#include "cli/modes.h"
#include "cli/prompt.h"
#include "cli/wizard.h"
#include "core/build_info.h"
#include "core/locale.h"
#include "core/logger.h"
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

}  // namespace

int RunInstall(const Invocation& run) {
  DefaultFlags& flags = run.line.flags;
  if (!flags.install_version.empty()) {
    build::SetVersion(flags.install_version);
    flags.update_installer = false;
  }
  if (!preChecksPassed()) return 1;
  // The source of the installation: a configuration file, the e-mail address and hostname, or the wizard.
  if (!flags.install_by.empty() || (!flags.admin_email.empty() && !flags.hostname.empty())) {
    requireAcceptedEula(flags);
  } else {
    askTheWizard();
  }
  logger::Get().FatalNoReportf("mode %s is not available in this build", ModeName(Mode::Install));
}

}  // namespace mivra::cli
