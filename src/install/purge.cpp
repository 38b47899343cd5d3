/*
 * Takes an installation off the host, guided by its own saved configuration. Purge loads that
 * configuration into the installer's Conf, which the two removal helpers then read for volume and
 * directory names. The steps run in a fixed order and the first failure ends the purge, leaving
 * the later steps undone and the earlier ones in effect.
 */
#include "config/config_file.h"
#include "core/exec.h"
#include "core/file_tree.h"
#include "core/files.h"
#include "core/logger.h"
#include "docker/stack.h"
#include "docker/swarm.h"
#include "host/banner.h"
#include "install/installer.h"
#include "telemetry/analytics.h"
#include "update/service_unit.h"

namespace mivra::install {

core::Result<void> Installer::Purge() {
  auto& log = logger::Get();
  const std::string path = config::GetDefaults().App.ConfigFile;
  // No configuration file means nothing to purge, and that counts as success.
  if (!core::PathExists(path)) {
    log.Infof("can't find installation by config: %q", path);
    return {};
  }
  auto conf = config::ReadConfig(path);
  if (!conf) {
    log.Errorf("failed to read config %q: %s", path, conf.error());
    return std::unexpected(conf.error());
  }
  // Reads the local `conf`, so it has to stay ahead of the move below.
  if (!conf->Admins.empty()) telemetry::Send(telemetry::EventInstallationPurged{""});
  // The helpers take no arguments and work from this member, so it must be set before they run;
  // `conf` is not to be read afterwards.
  Conf = std::move(*conf);
  log.Infof("purge installation");

  if (auto removed = update::ServiceRemove(Conf); !removed) {
    log.Errorf("failed to remove update service: %s", removed.error());
    return removed;
  }
  // Comes before the volumes, since Docker refuses to remove one that a container still uses, and
  // before leaving the swarm, since stacks are managed through it.
  if (auto removed = docker::StackRemove(core::Local(), Conf.Docker.StackName); !removed) {
    log.Errorf("failed to remove docker stack %q", Conf.Docker.StackName);
    return removed;
  }
  if (auto removed = removeStackStorage(); !removed) {
    log.Errorf("failed to remove stack storage: %s", removed.error());
    return removed;
  }
  if (auto removed = removeApplicationDirectories(); !removed) {
    log.Errorf("failed to remove application directories: %s", removed.error());
    return removed;
  }
  if (auto left = docker::SwarmLeave(); !left) {
    return std::unexpected(core::Errorf("failed to leave swarm: %w", left.error()));
  }
  if (auto removed = host::RemoveBanner(); !removed) {
    log.Errorf("failed to remove shell banner: %s", removed.error());
    return removed;
  }
  return {};
}

core::Result<void> Installer::removeStackStorage() {
  for (const std::string& volume : Conf.GetStackStorageNames()) {
    if (auto removed = docker::VolumeRemove(volume); !removed) return removed;
  }
  for (const std::string& directory : Conf.GetAllStorageDirectories()) {
    // Leaves the log directory out of this step. The paths are compared as text, so a different
    // spelling of the same directory would not match.
    if (directory == Conf.Storage.LogFiles) continue;
    if (auto removed = core::RemoveDirWithContents(directory); !removed) return removed;
  }
  return {};
}

core::Result<void> Installer::removeApplicationDirectories() {
  // The first directory that cannot be removed ends the loop, and those after it stay.
  for (const std::string& directory : Conf.GetApplicationDirectories()) {
    if (auto removed = core::RemoveDirWithContents(directory); !removed) return removed;
  }
  return {};
}

}  // namespace mivra::install
