// The cluster's virtual IP: the address on loopback, its IPVS services and the unit that restores them at boot.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/config_file.h"
#include "core/error.h"
#include "core/exec.h"
#include "host/systemd.h"

namespace mivra::cluster {

// The name of the boot-time unit.
inline constexpr std::string_view kVirtualIPUnit = "mivra-cluster.service";

// This server as the virtual IP procedures see it.
struct VirtualIPHost {
  core::CommandRunner* runner = &core::Local();                                    // starts ip, ipvsadm, systemctl
  std::function<core::Result<config::Config>()> load_config = config::LoadConfig;  // the installed configuration
  std::string unit_directory = std::string(host::kUnitDirectory);                  // where the unit file goes
};

// Sets the configuration's virtual IP and its IPVS services for the HTTPS and AMQP ports; no virtual IP, no change.
core::Result<void> virtualIPSet(const VirtualIPHost& host = {});
// Records the virtual and real IP in the configuration and installs the boot-time unit.
core::Result<void> virtualIPConfigure(const std::string& virtual_ip, const std::string& real_ip,
                                      const VirtualIPHost& host = {});
// Puts the address on loopback and rebuilds the IPVS table: one round-robin service per port, the real IP behind it.
core::Result<void> ipvsadmSet(core::CommandRunner& runner, const std::string& virtual_ip, const std::string& real_ip,
                              const std::vector<std::string>& ports);
// Writes and enables the boot-time unit that runs "installer cluster -virtual-ip-set".
core::Result<void> virtualIPServiceCreate(const config::Config& config, const VirtualIPHost& host = {});
// The unit file text for the command line and the log directory.
std::string virtualIPGetUnitContent(std::string_view command_line, std::string_view log_directory);

}  // namespace mivra::cluster
