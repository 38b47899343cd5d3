/*
 * Installs and removes the systemd unit that runs the program as the update service, along with
 * its log rotation. Creation writes files only, while removal stops and disables the service
 * before deleting them. The unit file doubles as the mark that the service is installed.
 */
#include "update/service_unit.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/logger.h"
#include "host/systemctl.h"

namespace mivra::update {
namespace {

// The unit text: the service runs as root and is started again 1 s after any exit.
std::string unitText(const std::string& executable, const std::string& log_directory) {
  // systemd runs the ExecStartPre lines in their order and before ExecStart, so the log directory
  // exists before its mode is set and before the program starts.
  return "[Unit]\n"
         "Description=MIVRA update service\n"
         "After=network.target\n"
         "Requires=network.target\n"
         "\n"
         "[Service]\n"
         "Restart=always\n"
         "RestartSec=1\n"
         "User=root\n"
         "Group=root\n"
         "ExecStart=" +
         executable +
         " -run-update-service\n"
         "ExecReload=/bin/kill -HUP $MAINPID\n"
         "ExecStartPre=/bin/mkdir -p " +
         log_directory +
         "\n"
         "ExecStartPre=/bin/chmod 640 " +
         log_directory +
         "\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

}  // namespace

core::Result<void> ServiceCreate(const config::Config& conf, const std::string& executable, const ServiceHost& host) {
  // Done first, so a missing executable fails before any file is written.
  if (::chmod(executable.c_str(), 0755) != 0) {
    return std::unexpected(core::SystemError("chmod " + executable, errno));
  }
  if (auto rotation = host::LogrotateConfigCreate(host.runner, conf.UpdateService.LogRotation, host.logrotate);
      !rotation) {
    logger::Get().Errorf("failed to create logrotate config: %s", rotation.error());
  }
  return host::UnitCreate(kServiceName, unitText(executable, conf.Storage.LogFiles), host.unit_directory);
}

core::Result<void> ServiceRemove(const config::Config& conf, const ServiceHost& host) {
  // Without the unit file this counts as success, and log rotation settings are left alone too.
  if (!host::UnitExists(kServiceName, host.unit_directory)) return {};
  if (auto stopped = host::Stop(core::Context::Background(), kServiceName); !stopped) return stopped;
  if (auto disabled = host::SystemCtlDisable(host.runner, {std::string(kServiceName)}); !disabled) return disabled;
  // Unlike in ServiceCreate, a failure here ends the call. The unit file goes last, so after any
  // earlier failure it is still there and a repeated call runs all the steps again.
  if (auto rotation = host::LogrotateConfigDelete(conf.UpdateService.LogRotation, host.logrotate); !rotation) {
    logger::Get().Errorf("failed to remove logrotate config: %s", rotation.error());
    return rotation;
  }
  return host::UnitRemove(kServiceName, host.unit_directory);
}

}  // namespace mivra::update
