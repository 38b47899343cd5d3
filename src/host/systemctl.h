// The systemctl and journalctl commands over lists of units.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/exec.h"

namespace mivra::host {

// Starts each service in order; a failure carries the services' last journal lines.
core::Result<void> SystemCtlStart(core::CommandRunner& runner, const std::vector<std::string>& services);
// Restarts each service in order; a failure carries the services' last journal lines.
core::Result<void> SystemCtlRestart(core::CommandRunner& runner, const std::vector<std::string>& services);
// Stops each service in order.
core::Result<void> SystemCtlStop(core::CommandRunner& runner, const std::vector<std::string>& services);
// Enables each service in order.
core::Result<void> SystemCtlEnable(core::CommandRunner& runner, const std::vector<std::string>& services);
// Disables each service in order.
core::Result<void> SystemCtlDisable(core::CommandRunner& runner, const std::vector<std::string>& services);
// Starts the services, then enables them if they all started.
core::Result<void> SystemCtlStartAndEnable(core::CommandRunner& runner, const std::vector<std::string>& services);
// The last 30 journal lines of the services.
core::Result<std::string> JournalCtl(core::CommandRunner& runner, const std::vector<std::string>& services);

}  // namespace mivra::host
