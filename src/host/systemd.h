// The systemd service manager: units and jobs over its private D-Bus socket, unit files
// and the resolver configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace mivra::host {

// One loaded unit as the manager's ListUnits reports it.
struct UnitStatus {
  std::string Name;
  std::string Description;
  std::string LoadState;
  std::string ActiveState;
  std::string SubState;
  std::string Followed;
  std::string Path;  // D-Bus object path of the unit
  std::uint32_t JobId = 0;
  std::string JobType;
  std::string JobPath;  // D-Bus object path of the queued job, "/" when none
};

// Loaded units by name.
using UnitTable = std::map<std::string, UnitStatus>;

// Directory of the administrator's unit files.
inline constexpr std::string_view kUnitDirectory = "/etc/systemd/system";
// The resolver configuration of systemd-resolved.
inline constexpr std::string_view kResolvedConfPath = "/etc/systemd/resolved.conf";
// How long Restart and Stop wait for the manager to finish their job.
inline constexpr std::chrono::seconds kJobTimeLimit{60};

// Every unit the manager has loaded, asked fresh over the manager's socket.
core::Result<UnitTable> ListUnits(const core::Context& context);
// Whether the manager has loaded a unit of this exact name.
core::Result<bool> IsUnitExist(const core::Context& context, std::string_view name);
// The status of one loaded unit; "systemd unit <name> not found" when it is not loaded.
core::Result<UnitStatus> GetUnitStatus(const core::Context& context, std::string_view name);
// Restarts a loaded unit and waits up to `limit` for the job to end "done".
core::Result<void> Restart(const core::Context& context, std::string_view name,
                           std::chrono::seconds limit = kJobTimeLimit);
// Stops a unit and waits up to `limit` for the job to end "done"; a unit that is not loaded is left alone.
core::Result<void> Stop(const core::Context& context, std::string_view name,
                        std::chrono::seconds limit = kJobTimeLimit);

// The distinct addresses of the DNS= lines of the resolver configuration, in no fixed order.
core::Result<std::vector<std::string>> GetSystemdResolvers(std::string_view path = kResolvedConfPath);

// Writes a unit file whole or not at all, mode 0644; the manager is not asked to reload.
core::Result<void> UnitCreate(std::string_view name, std::string_view content,
                              std::string_view directory = kUnitDirectory);
// Removes a unit file; an absent file is success.
core::Result<void> UnitRemove(std::string_view name, std::string_view directory = kUnitDirectory);
// Whether the unit file can be examined.
bool UnitExists(std::string_view name, std::string_view directory = kUnitDirectory);

}  // namespace mivra::host
