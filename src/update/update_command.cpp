#include "update/update_command.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "config/config_file.h"
#include "core/build_info.h"
#include "core/go_format.h"
#include "core/logger.h"
#include "host/systemctl.h"
#include "host/systemd.h"
#include "update/channel.h"
#include "update/self_update.h"
#include "update/service_unit.h"

namespace mivra::update {
namespace {

// The file name of the service's executable in the configured bin directory.
constexpr std::string_view kServiceExecutable = "installer";

// Keeps the update service stopped for its own lifetime: stops it when made, starts and enables it at
// the end, whatever happened in between.
class StoppedService {
 public:
  StoppedService(const core::Context& context, core::CommandRunner& runner) : runner_(runner) {
    if (auto stopped = host::Stop(context, kServiceName); !stopped) {
      logger::Get().Warnf("failed to stop update service: %s", stopped.error());
    }
  }
  ~StoppedService() {
    if (auto started = host::SystemCtlStartAndEnable(runner_, {std::string(kServiceName)}); !started) {
      logger::Get().Errorf("failed to start update service: %s", started.error());
    }
  }
  StoppedService(const StoppedService&) = delete;
  StoppedService& operator=(const StoppedService&) = delete;

 private:
  core::CommandRunner& runner_;
};

// Puts the program at `url` in the place of the service's executable in `bin_dir`: in place when this
// process runs that very file, else over it while the running copy stays as it is.
core::Result<void> replaceServiceExecutable(const core::Context& context, const std::string& version,
                                            const std::string& url, const std::string& bin_dir) {
  const std::string service = (std::filesystem::path(bin_dir) / kServiceExecutable).string();
  auto running = ExecutablePath();
  if (!running) return std::unexpected(core::Errorf("failed to get current binary path: %w", running.error()));
  std::error_code unknown;
  if (std::filesystem::equivalent(*running, service, unknown)) {
    if (auto updated = SelfUpdate(context, version, url); !updated) {
      return std::unexpected(core::Errorf("failed to self-update binary at %s: %w", *running, updated.error()));
    }
    return {};
  }
  if (auto replaced = ReplaceExecutable(context, url, service); !replaced) {
    return std::unexpected(core::Errorf("failed to update installer at %s: %w", service, replaced.error()));
  }
  return {};
}

}  // namespace

core::Result<void> Update(const std::string& version, const StackUpdate& stack) {
  if (version.empty()) return std::unexpected(core::Error("provided version to update is empty"));
  auto conf = config::LoadConfig();
  if (!conf) return std::unexpected(core::Errorf("failed to load config: %w", conf.error()));
  auto url = GetInstallerURL(stack.context, conf->UpdateService.CheckUrl, conf->UpdateService.Channel, version);
  if (!url) return std::unexpected(core::Errorf("failed to get installer URL: %w", url.error()));
  build::SetVersion(version);

  const StoppedService paused(stack.context, *stack.runner);
  if (auto downloaded = stack.DownloadImages(); !downloaded) {
    return std::unexpected(core::Errorf("failed to download docker images: %w", downloaded.error()));
  }
  if (auto updated = stack.UpdateStack(); !updated) {
    return std::unexpected(core::Errorf("failed to install update: %w", updated.error()));
  }
  logger::Get().Infof("updated to version %s", version);
  return replaceServiceExecutable(stack.context, version, *url, conf->App.BinDir);
}

}  // namespace mivra::update
