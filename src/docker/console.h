// The application's console commands ("php artisan ...") run in the API service's containers.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "docker/containers.h"

namespace mivra::docker {

// The stack the installation's console commands run in, whatever the configured stack name.
inline constexpr std::string_view kConsoleStack = "mivra";
// Deadlines of the console commands.
inline constexpr std::chrono::seconds kSettingsUuidDeadline{120};
inline constexpr std::chrono::seconds kUserCreateDeadline{120};
inline constexpr std::chrono::seconds kAuthLinkDeadline{30};
inline constexpr std::chrono::seconds kUpdatesCheckDeadline{60};
inline constexpr std::chrono::seconds kPassThroughDeadline{30};
inline constexpr std::chrono::seconds kUpgradeDeadlineUpdate{300};
inline constexpr std::chrono::seconds kUpgradeDeadlineRevert{360};

// The words "php", "artisan", then the console command and its arguments.
std::vector<std::string> ArtisanCommand(const std::vector<std::string>& args);
// Whether what the console command `args` prints is a secret: passwords ("user:create") and login
// links ("auth:link").
Output ConsoleOutput(const std::vector<std::string>& args);

// The console of the API service of one stack; each command retries every `interval` until its deadline.
struct Console {
  std::string api_service;                                  // docker.service_name_api
  std::string stack = std::string(kConsoleStack);           // the stack the service belongs to
  std::chrono::milliseconds interval = kExecRetryInterval;  // between tries

  // Stores the installation identifier ("settings:uuid", 120 s).
  core::Result<void> SetUuid(const core::Context& parent, std::string_view uuid) const;
  // Creates an administrator ("user:create" with the e-mail in Base64, 120 s); returns the password.
  core::Result<std::string> CreateAdmin(const core::Context& parent, std::string_view email) const;
  // A one-time login link for the administrator ("auth:link" with the e-mail, 30 s).
  core::Result<std::string> GetAuthLink(const core::Context& parent, std::string_view email) const;
  // Asks the application to look for new versions ("updates:check", 60 s).
  core::Result<void> CheckForUpdates(const core::Context& parent) const;
  // Runs `args` for the operator (the "mivra" sub-command, 30 s) and returns the successful attempt.
  core::Result<ExecRespResult> PassThrough(const core::Context& parent, const std::vector<std::string>& args) const;
};

// Upgrades the registered compute resources ("computeResource:upgrade") in the given API container,
// trying every `interval` until `deadline` (kUpgradeDeadlineUpdate or kUpgradeDeadlineRevert).
core::Result<void> ComputeResourceUpgrade(const core::Context& parent, std::string_view container,
                                          std::chrono::seconds deadline,
                                          std::chrono::milliseconds interval = kExecRetryInterval);

}  // namespace mivra::docker
