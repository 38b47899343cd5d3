#include "docker/container_pause.h"

#include <string>
#include <vector>

#include "core/context.h"
#include "core/go_format.h"
#include "core/logger.h"
#include "docker/containers.h"
#include "docker/engine_client.h"

namespace mivra::docker {
namespace {

// Sends POST /containers/<id>/<action> to the engine.
core::Result<void> postContainerAction(std::string_view id, std::string_view action) {
  auto segment = PathSegment(id);
  if (!segment) return std::unexpected(segment.error());
  auto client = EngineClient::FromEnvironment();
  if (!client) return std::unexpected(client.error());
  const EngineRequest request{.method = "POST", .path = "/containers/" + *segment + "/" + std::string(action)};
  auto sent = client->Send(core::Context::Background().WithTimeout(kPauseLimit), request);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

// Thaws each container, going on past failures; the error lists every failure.
core::Result<void> unpauseAll(const std::vector<std::string>& ids) {
  std::vector<std::string> failures;
  for (const std::string& id : ids) {
    if (auto thawed = ContainerUnpause(id); !thawed) failures.push_back(thawed.error().Message());
  }
  if (failures.empty()) return {};
  return std::unexpected(core::Errorf("failed to unpause containers: %s", failures));
}

}  // namespace

core::Result<void> ContainerPause(std::string_view id) {
  if (auto paused = postContainerAction(id, "pause"); !paused) {
    return std::unexpected(core::Errorf("failed to pause container %q: %w", id, paused.error()));
  }
  return {};
}

core::Result<void> ContainerUnpause(std::string_view id) {
  if (auto thawed = postContainerAction(id, "unpause"); !thawed) {
    return std::unexpected(core::Errorf("failed to unpause container %q: %w", id, thawed.error()));
  }
  return {};
}

core::Result<void> WithServicePaused(std::string_view stack, std::string_view service,
                                     const std::function<core::Result<void>()>& action) {
  auto running = FindRunningContainersByServiceName(stack, service);
  if (!running) {
    return std::unexpected(core::Errorf("failed to find service %q containers to pause: %w", service, running.error()));
  }
  std::vector<std::string> paused;
  for (const std::string& id : *running) {
    if (auto frozen = ContainerPause(id); !frozen) {
      if (auto thawed = unpauseAll(paused); !thawed) logger::Get().Errorf("%s", thawed.error());
      return std::unexpected(frozen.error());
    }
    paused.push_back(id);
  }
  const auto start = core::Clock::now();
  auto done = action();
  auto thawed = unpauseAll(paused);
  if (!paused.empty()) {
    logger::Get().Infof("service %q containers %s were paused for %s", service, paused,
                        core::FormatDuration(core::Clock::now() - start));
  }
  if (!done) {
    if (!thawed) logger::Get().Errorf("%s", thawed.error());
    return done;
  }
  return thawed;
}

}  // namespace mivra::docker
