#include <unistd.h>

#include "cli/modes.h"
#include "core/files.h"
#include "core/logger.h"
#include "install/preflight.h"

namespace mivra::cli {

int RunPreflight(const Invocation& run) {
  // The mode changes nothing on the host and needs no root: no log file, any log line goes to standard error.
  logger::Install(logger::Logger::TerminalOnly(STDERR_FILENO));
  const DefaultFlags& flags = run.line.flags;
  const install::PreflightReport report = install::RunPreflight({.hostname = flags.hostname});
  const std::string output =
      flags.format == "json" ? install::RenderPreflightJson(report) : install::RenderPreflightText(report);
  if (auto written = core::WriteAll(STDOUT_FILENO, output); !written) {
    logger::Get().FatalNoReportf("failed to print the preflight report: %s", written.error());
  }
  return install::PreflightExitStatus(report);
}

}  // namespace mivra::cli
