/*
 * Runs yum and dnf without prompts to install or remove packages and to add a repository: each
 * public function fixes the tool and subcommand, and one shared helper builds the command and
 * hands back the runner's result unchanged.
 */
#include "host/yum.h"

namespace mivra::host {
namespace {

// Runs "<tool> --assumeyes <command> <arguments>" under the context.
core::Result<void> assumeYesExec(core::CommandRunner& runner, const core::Context& context, const std::string& tool,
                                 const std::string& command, const std::vector<std::string>& arguments) {
  // The arguments follow the subcommand as separate elements: packages {"a", "b"} for YumInstall
  // give "yum --assumeyes install a b". An empty list is not rejected; the command then runs
  // without package names.
  core::Command run{tool, {"--assumeyes", command}};
  run.args.insert(run.args.end(), arguments.begin(), arguments.end());
  return runner.ExecContext(context, {}, run);
}

}  // namespace

core::Result<void> YumInstall(core::CommandRunner& runner, const core::Context& context,
                              const std::vector<std::string>& packages) {
  return assumeYesExec(runner, context, "yum", "install", packages);
}

core::Result<void> YumRemove(core::CommandRunner& runner, const core::Context& context,
                             const std::vector<std::string>& packages) {
  return assumeYesExec(runner, context, "yum", "remove", packages);
}

core::Result<void> DnfInstall(core::CommandRunner& runner, const core::Context& context,
                              const std::vector<std::string>& packages) {
  return assumeYesExec(runner, context, "dnf", "install", packages);
}

core::Result<void> DnfAddRepo(core::CommandRunner& runner, const core::Context& context, const std::string& url) {
  // config-manager comes from a dnf plugin, so the host needs that plugin.
  return assumeYesExec(runner, context, "dnf", "config-manager", {"--add-repo", url});
}

}  // namespace mivra::host
