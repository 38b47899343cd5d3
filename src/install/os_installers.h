// Docker and firewalld for each supported distribution, and the firewall rules the installation needs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/exec.h"
#include "core/settings.h"
#include "host/apt.h"
#include "host/firewalld.h"

namespace mivra::install {

// The names of the host's network interfaces.
core::Result<std::vector<std::string>> NetworkInterfaceNames();

// What the installers work on: the host's programs, firewall and package manager, and where Docker's
// packages come from.
struct InstallHost {
  core::CommandRunner* runner = &core::Local();                  // starts the host programs
  host::firewalld::FirewalldHost firewalld{};                    // where firewalld is found
  host::AptHost apt{};                                           // apt's paths and limits
  core::Context context = core::Context::Background();           // ends the installation's operations
  std::string package_server = settings::DockerPackageServer();  // scheme and host of Docker's packages
  std::function<core::Result<std::vector<std::string>>()> interfaces = NetworkInterfaceNames;  // interface names
};

// An installer operation of a supported distribution.
using InstallOperation = std::function<core::Result<void>(const InstallHost&)>;

// A supported distribution's row with the operations it runs.
struct OsInstaller {
  std::string OsName;                           // the os-release ID
  std::string MinVersion;                       // lowest VERSION_ID, inclusive
  std::string MaxVersion;                       // highest VERSION_ID, inclusive
  InstallOperation InstallFunc;                 // installs Docker and firewalld
  std::optional<InstallOperation> PostInstall;  // runs once the stack is up; no distribution has one
};

// The installer of the first supported row that matches the distribution and encloses the version.
core::Result<OsInstaller> GetOsInstaller(std::string_view id, std::string_view version);

// Installs Docker and firewalld on CentOS 7.
core::Result<void> installOnCentOs7(const InstallHost& host);
// Installs Docker and firewalld on CentOS 8 and AlmaLinux 8.
core::Result<void> installOnCentOs8(const InstallHost& host);
// Installs Docker and firewalld on Ubuntu 18.
core::Result<void> installOnUbuntu18(const InstallHost& host);
// Installs Docker and firewalld on Ubuntu 20.
core::Result<void> installOnUbuntu20(const InstallHost& host);
// Installs Docker and firewalld on Debian 10.
core::Result<void> installOnDebian10(const InstallHost& host);

// Starts and enables firewalld, then opens the SSH port of this session and the control plane's services.
core::Result<void> firewalldEnable(const InstallHost& host);
// Opens the services amqp, amqps, https and http in the default zone.
core::Result<void> firewalldAllowDockerServices(const InstallHost& host);
// The server port of this SSH session, from SSH_CONNECTION.
core::Result<std::string> getSSHPort();
// Opens `port` for TCP and UDP in the zone "public", unless it is the default SSH port.
core::Result<void> firewalldAllowCustomSSHPort(const InstallHost& host, const std::string& port);
// Trusts Docker's swarm bridge interface when the host has one.
core::Result<void> firewalldAllowDockerBridge(const InstallHost& host);

}  // namespace mivra::install
