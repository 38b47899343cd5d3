/*
 * Freezes the running database containers around one call of copy. They are paused one by one and
 * remembered in a list, which is what gets thawed afterwards; if one cannot be paused, those
 * before it are thawed and copy is not run.
 */
#include "update/database_pause.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/go_format.h"
#include "core/logger.h"
#include "docker/containers.h"

namespace mivra::update {
namespace {

// Thaws the paused containers, each one even after a failure; the first failure is returned.
core::Result<void> unpauseAll(const std::vector<std::string>& paused) {
  core::Result<void> outcome;
  for (const std::string& id : paused) {
    auto thawed = docker::ContainerUnpause(id);
    if (!thawed && outcome)
      outcome = std::unexpected(core::Errorf("failed to unpause database container %q: %w", id, thawed.error()));
  }
  return outcome;
}

}  // namespace

core::Result<void> WithDatabasePaused(const config::Config& conf, const std::function<core::Result<void>()>& copy) {
  auto running = docker::FindRunningContainersByServiceName(conf.Docker.StackName, conf.Docker.ServiceNamePostgreSql);
  if (!running) return std::unexpected(core::Errorf("failed to find database containers: %w", running.error()));
  std::vector<std::string> ids = *running;
  // unique drops only neighbouring duplicates, hence the sort. Docker refuses to pause a container
  // that is already paused, so a repeated id could fail the whole run.
  std::ranges::sort(ids);
  ids.erase(std::ranges::unique(ids).begin(), ids.end());

  std::vector<std::string> paused;
  for (const std::string& id : ids) {
    if (auto frozen = docker::ContainerPause(id); !frozen) {
      // The failed pause is the cause and is returned; a failed thaw on the way out is only
      // logged.
      if (auto thawed = unpauseAll(paused); !thawed) logger::Get().Errorf("%s", thawed.error());
      return std::unexpected(core::Errorf("failed to pause database container %q: %w", id, frozen.error()));
    }
    paused.push_back(id);
  }
  // Measured from after the last pause to after the last thaw, as one figure for all containers.
  const auto start = core::Clock::now();
  core::Result<void> copied = copy();
  // Thawed before the result of copy is looked at, so that a failed copy does not leave the
  // database frozen.
  auto thawed = unpauseAll(paused);
  const auto paused_for = core::Clock::now() - start;
  for (const std::string& id : paused) logger::Get().Infof("database container %q paused for %s", id, paused_for);
  if (!copied) {
    if (!thawed) logger::Get().Errorf("%s", thawed.error());
    return copied;
  }
  return thawed;
}

}  // namespace mivra::update
