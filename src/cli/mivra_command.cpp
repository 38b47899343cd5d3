#include "cli/mivra_command.h"

#include <unistd.h>

#include "cli/command_line.h"
#include "cli/flag_set.h"
#include "config/config_file.h"
#include "core/files.h"
#include "core/go_format.h"
#include "core/logger.h"
#include "docker/console.h"

namespace mivra::cli {
namespace {

// Runs "php artisan <args>" in a running API container of the installed stack until it succeeds
// and prints what it printed.
core::Result<void> phpArtisan(const std::vector<std::string>& args) {
  auto config = config::LoadConfig();
  if (!config) return std::unexpected(core::Errorf("failed to load config: %w", config.error()));
  const docker::Console console{.api_service = config->Docker.ServiceNameApi, .stack = config->Docker.StackName};
  auto run = console.PassThrough(core::Context::Background(), args);
  if (!run) return std::unexpected(core::Errorf("failed to execute %q: %w", args, run.error()));
  if (!run->ExecResult.StdOut.empty()) {
    if (auto printed = core::WriteAll(STDOUT_FILENO, run->ExecResult.StdOut + "\n"); !printed) {
      logger::Get().Debugf("failed to print the command's output: %s", printed.error());
    }
  }
  return {};
}

}  // namespace

core::Result<int> App(const std::vector<std::string>& args, std::ostream& diagnostics) {
  bool login = false;
  bool check_update = false;
  FlagSet flags("mivra");
  // Not catalogue keys: these read the same in every language.
  flags.Boolean(&login, "login", false, "get login URL");
  flags.Boolean(&check_update, "check-update", false, "check update");
  if (auto status = ParseOrExitStatus(flags, args, diagnostics)) return *status;

  core::Result<void> run;
  if (login) {
    run = phpArtisan({"auth:link"});
  } else if (check_update) {
    run = phpArtisan({"updates:check"});
  }
  if (!run) return std::unexpected(run.error());
  return 0;
}

}  // namespace mivra::cli
