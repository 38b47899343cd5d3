// The firewalld firewall through firewall-cmd; every operation does nothing when firewalld is
// missing, not running or its state cannot be read.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/exec.h"
#include "host/systemd.h"

namespace mivra::host::firewalld {

// The unit that runs firewalld.
inline constexpr std::string_view kUnit = "firewalld.service";
// firewall-cmd's status when a source or interface is already bound to another zone.
inline constexpr int kZoneConflict = 18;
// firewall-cmd's status when a name is already taken.
inline constexpr int kNameConflict = 26;
// Time limit of one firewall-cmd run.
inline constexpr std::chrono::seconds kCommandTimeLimit{60};

// The addresses of a host name from the system resolver, in the order it gives them.
core::Result<std::vector<std::string>> LookupHost(const std::string& name);

// Where the adapter looks for firewalld and how it learns whether it runs.
struct FirewalldHost {
  std::string command_path = "/usr/bin/firewall-cmd";  // present when firewalld is installed
  std::function<core::Result<UnitStatus>(const core::Context&, std::string_view)> unit_status =
      GetUnitStatus;  // a unit's status as the service manager reports it
  std::function<core::Result<std::vector<std::string>>(const std::string&)> lookup_host =
      LookupHost;  // the addresses of a host name
};

// Whether firewall-cmd is installed.
bool IsInstalled(const FirewalldHost& firewalld = {});
// Whether firewalld.service is active.
core::Result<bool> IsActive(const core::Context& context, const FirewalldHost& firewalld = {});
// Reloads the permanent configuration into the running firewall.
core::Result<void> Reload(core::CommandRunner& runner, const core::Context& context,
                          const FirewalldHost& firewalld = {});
// Creates a permanent zone unless firewalld lists it already, then reloads.
core::Result<void> AddZone(core::CommandRunner& runner, const core::Context& context, const std::string& zone,
                           const FirewalldHost& firewalld = {});
// Opens each port for TCP and UDP in the zone, running and permanent.
core::Result<void> AddPortToZone(core::CommandRunner& runner, const core::Context& context, const std::string& zone,
                                 const std::vector<std::string>& ports, const FirewalldHost& firewalld = {});
// Opens each port for TCP and UDP in the zone "public", running and permanent.
core::Result<void> AddPublicPort(core::CommandRunner& runner, const core::Context& context,
                                 const std::vector<std::string>& ports, const FirewalldHost& firewalld = {});
// Binds each host (an IP literal, or a name resolved to all its addresses) to the zone as a single-address source.
core::Result<void> AddSourceToZone(core::CommandRunner& runner, const core::Context& context, const std::string& zone,
                                   const std::vector<std::string>& hosts, const FirewalldHost& firewalld = {});
// Opens the firewalld services in the default zone, running and permanent.
core::Result<void> AddService(core::CommandRunner& runner, const core::Context& context,
                              const std::vector<std::string>& services, const FirewalldHost& firewalld = {});
// Closes the firewalld services in the default zone, permanent and running.
core::Result<void> RemoveService(core::CommandRunner& runner, const core::Context& context,
                                 const std::vector<std::string>& services, const FirewalldHost& firewalld = {});
// Binds each interface to the zone "trusted"; stops with success at one already bound elsewhere.
core::Result<void> AddTrustedInterface(core::CommandRunner& runner, const core::Context& context,
                                       const std::vector<std::string>& interfaces, const FirewalldHost& firewalld = {});

}  // namespace mivra::host::firewalld
