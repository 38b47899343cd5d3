#include "cli/modes.h"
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

}  // namespace

int RunInstall(const Invocation& run) {
  DefaultFlags& flags = run.line.flags;
  if (!flags.install_version.empty()) {
    build::SetVersion(flags.install_version);
    flags.update_installer = false;
  }
  if (!preChecksPassed()) return 1;
  logger::Get().FatalNoReportf("mode %s is not available in this build", ModeName(Mode::Install));
}

}  // namespace mivra::cli
