// The update service's systemd unit and its log rotation settings.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/error.h"
#include "core/exec.h"
#include "host/logrotate.h"
#include "host/systemd.h"

namespace mivra::update {

// The unit name of the update service.
inline constexpr std::string_view kServiceName = "mivra-update.service";

// Where the unit and log rotation files live and what runs systemctl and logrotate.
struct ServiceHost {
  std::string unit_directory = std::string(host::kUnitDirectory);      // where the unit file is written
  host::LogrotatePaths logrotate{};                                    // where the log rotation file is written
  std::reference_wrapper<core::CommandRunner> runner = core::Local();  // runs systemctl and logrotate
};

// Makes `executable` mode 0755, writes the service's log rotation settings (a failure is only logged)
// and the unit that runs `executable -run-update-service`; neither enables nor starts it.
core::Result<void> ServiceCreate(const config::Config& conf, const std::string& executable,
                                 const ServiceHost& host = {});
// Stops and disables the service, then removes its log rotation settings and its unit file; without
// a unit file it does nothing.
core::Result<void> ServiceRemove(const config::Config& conf, const ServiceHost& host = {});

}  // namespace mivra::update
