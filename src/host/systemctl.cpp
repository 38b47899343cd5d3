/*
 * Runs systemctl once per service, in list order, and turns a failed run into an error that names
 * the command. Start and restart go through a wrapper that also fetches the journal, while stop,
 * enable and disable return the plain error.
 */
#include "host/systemctl.h"

#include "core/logger.h"

namespace mivra::host {
namespace {

// Runs "systemctl <command> <service>" for each service in order, stopping at the first failure.
core::Result<void> systemCtlExec(core::CommandRunner& runner, const std::string& command,
                                 const std::vector<std::string>& services) {
  // Services handled before a failure keep their new state, and those after it are not touched. An
  // empty list is success.
  for (const std::string& service : services) {
    auto ran = runner.Exec(core::Command{"systemctl", {command, service}});
    if (!ran)
      return std::unexpected(
          core::Errorf("failed to execute 'systemctl %s': %w", command + " " + service, ran.error()));
  }
  return {};
}

// systemCtlExec that puts the services' journal in front of a failure.
core::Result<void> systemCtlExecWithJournal(core::CommandRunner& runner, const std::string& command,
                                            const std::vector<std::string>& services) {
  auto ran = systemCtlExec(runner, command, services);
  if (ran) return {};
  auto& log = logger::Get();
  // The journal covers the whole list, not just the service that failed.
  auto journal = JournalCtl(runner, services);
  // A journal that cannot be read is only logged. The text is then empty and the systemctl error
  // is still returned, so the real cause is not hidden.
  if (!journal) log.Log(logger::Level::Error, journal.error().Message());
  const std::string text = journal.value_or("");
  log.Log(logger::Level::Error, text);
  return std::unexpected(core::Errorf("%s: %w", text, ran.error()));
}

}  // namespace

core::Result<void> SystemCtlStart(core::CommandRunner& runner, const std::vector<std::string>& services) {
  return systemCtlExecWithJournal(runner, "start", services);
}

core::Result<void> SystemCtlRestart(core::CommandRunner& runner, const std::vector<std::string>& services) {
  return systemCtlExecWithJournal(runner, "restart", services);
}

core::Result<void> SystemCtlStop(core::CommandRunner& runner, const std::vector<std::string>& services) {
  return systemCtlExec(runner, "stop", services);
}

core::Result<void> SystemCtlEnable(core::CommandRunner& runner, const std::vector<std::string>& services) {
  return systemCtlExec(runner, "enable", services);
}

core::Result<void> SystemCtlDisable(core::CommandRunner& runner, const std::vector<std::string>& services) {
  return systemCtlExec(runner, "disable", services);
}

core::Result<void> SystemCtlStartAndEnable(core::CommandRunner& runner, const std::vector<std::string>& services) {
  // If one service fails to start, none is enabled, not even those already started.
  if (auto started = SystemCtlStart(runner, services); !started) return started;
  return SystemCtlEnable(runner, services);
}

core::Result<std::string> JournalCtl(core::CommandRunner& runner, const std::vector<std::string>& services) {
  // The 30 lines are a total over all the units, not 30 for each. --no-pager keeps journalctl from
  // waiting for a key.
  std::vector<std::string> args = {"-n", "30", "--no-pager"};
  for (const std::string& service : services) {
    if (service.empty()) return std::unexpected(core::Error("empty service name"));
    // Services "a" and "b" add "--unit a --unit b", which journalctl merges into one listing. With
    // no services there is no filter, and the lines come from the whole journal.
    args.insert(args.end(), {"--unit", service});
  }
  return runner.Exec(core::Command{"journalctl", std::move(args)});
}

}  // namespace mivra::host
