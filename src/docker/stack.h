// Swarm stacks: deploy and remove, the stack's networks and named volumes with the waits the engine
// needs, the HTTP probe of the deployed web service, and following a rolling update of one image.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/exec.h"

namespace mivra::docker {

// One network as the engine lists it.
struct NetworkResource {
  std::string Name{};
  std::string Id{};
  std::string Scope{};
  std::string Driver{};
  std::map<std::string, std::string> Labels{};
};

// Tries of a deploy, back to back, and their shared limit.
inline constexpr int kStackDeployTries = 3;
inline constexpr std::chrono::seconds kStackDeployLimit{300};
// How often and how long VolumeRemove tries.
inline constexpr std::chrono::seconds kVolumeRemoveInterval{1};
inline constexpr std::chrono::seconds kVolumeRemoveLimit{60};
// How often StackProbeHttpService asks.
inline constexpr std::chrono::milliseconds kProbeInterval{500};
// How often StackEnsureContainersImageVersion looks at the containers.
inline constexpr std::chrono::seconds kEnsureVersionInterval{10};

// Deploys the stack file `file` as the stack `name` with `docker stack deploy`.
core::Result<void> StackDeploy(core::CommandRunner& runner, const std::string& name, const std::string& file);
// Removes the stack with `docker stack rm`, then its containers and networks; named volumes stay.
core::Result<void> StackRemove(core::CommandRunner& runner, const std::string& name);

// The networks of the stack `name`.
core::Result<std::vector<NetworkResource>> GetStackNetworks(const std::string& name);
// Removes the network `id` and waits until the engine no longer lists it.
core::Result<void> NetworkRemove(const std::string& id);
// Removes the volume `name` by force, trying every `interval` up to `limit`; an absent one is success.
core::Result<void> VolumeRemove(const std::string& name, std::chrono::milliseconds interval = kVolumeRemoveInterval,
                                std::chrono::milliseconds limit = kVolumeRemoveLimit);

// Whether `url` answers 200 within `wait`, asked every half second. An HTTPS server's certificate is
// not checked, unless `pinned_certificate_file` is given: then the server must present that certificate
// or one the system roots trust.
bool StackProbeHttpService(const core::Context& context, const std::string& url, std::chrono::milliseconds wait,
                           const std::string& pinned_certificate_file = "");
// Waits until every running container of the stack made from the image `image` (short name) runs
// `version`; the context's error when it ends first.
core::Result<void> StackEnsureContainersImageVersion(const core::Context& context, const std::string& stack,
                                                     const std::string& image, const std::string& version,
                                                     std::chrono::milliseconds interval = kEnsureVersionInterval);
// Kills, in parallel, the stack's running containers of the image `image` whose tag is not `version`;
// failed kills are only logged.
core::Result<void> StackStopContainersOldImageVersion(const std::string& stack, const std::string& image,
                                                      const std::string& version);

}  // namespace mivra::docker
