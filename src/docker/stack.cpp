/*
 * Manages swarm stacks over two channels: the docker command line for stack deploy and stack rm,
 * and the engine's HTTP API for networks, volumes and containers. A request can be refused while
 * the engine is still busy, so removals and the update check repeat a request or a listing until
 * the wanted state is seen or a limit or context ends. Removing a stack runs the command, then
 * containers, then networks, and stops at the first failure. No state is kept between calls: the
 * public network and volume functions each make their own client.
 */
#include "docker/stack.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/go_format.h"
#include "core/logger.h"
#include "docker/containers.h"
#include "docker/engine_client.h"
#include "docker/engine_json.h"
#include "docker/images.h"
#include "net/http_client.h"

namespace mivra::docker {

// The JSON library finds this overload by argument-dependent lookup, so it has to stay in the
// namespace of NetworkResource.
void from_json(const nlohmann::json& json, NetworkResource& network) {  // NOLINT(readability-identifier-naming)
  core::ReadField(json, "Name", network.Name);
  core::ReadField(json, "Id", network.Id);
  core::ReadField(json, "Scope", network.Scope);
  core::ReadField(json, "Driver", network.Driver);
  core::ReadField(json, "Labels", network.Labels);
}

namespace {

using namespace std::chrono_literals;

constexpr auto kListLimit = 5s;
// A network removal: the shared limit of the removals, the pause before a retry, and the wait until
// the engine no longer lists the network.
constexpr auto kNetworkRemoveLimit = 60s;
constexpr auto kNetworkRemoveRetryPause = 1s;
constexpr auto kNetworkGoneInterval = 500ms;
constexpr auto kNetworkGoneLimit = 60s;
// Counted anew for each removal request, while the limit given to VolumeRemove governs the whole
// series of tries.
constexpr auto kVolumeRemoveTryLimit = 30s;
// Bounds one request, so that a server that accepts but does not answer costs one second and not
// the whole wait.
constexpr auto kProbeRequestTimeout = 1s;

// The names of the volumes the engine lists.
struct VolumeList {
  std::vector<std::string> Names;
};

void from_json(const nlohmann::json& json, VolumeList& list) {  // NOLINT(readability-identifier-naming)
  // A missing or null Volumes leaves the list empty. The contains test must come first, because
  // operator[] on a const object is undefined for an absent key.
  if (!json.is_object() || !json.contains("Volumes") || !json["Volumes"].is_array()) return;
  for (const nlohmann::json& volume : json["Volumes"]) {
    std::string name;
    core::ReadField(volume, "Name", name);
    list.Names.push_back(std::move(name));
  }
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

core::Result<std::vector<NetworkResource>> listNetworks(EngineClient& client, const core::Context& context,
                                                        const Filters& filters) {
  EngineRequest request{.path = "/networks"};
  request.query.SetFilters(filters);
  return GetJson<std::vector<NetworkResource>>(client, context, request, "network list");
}

// Removes one network, retrying while the engine is busy with it, until `context` ends.
core::Result<void> removeNetwork(EngineClient& client, const core::Context& context, const std::string& id) {
  auto segment = PathSegment(id);
  if (!segment) return std::unexpected(segment.error());
  while (true) {
    auto removed = client.Send(context, EngineRequest{.method = "DELETE", .path = "/networks/" + *segment});
    if (removed) return {};
    const std::string& text = removed.error().Message();
    // A network already gone is the wanted result, for example when a removal timed out here but
    // the engine completed it before the retry.
    if (contains(text, "not found")) return {};
    // Only an expired deadline or an operation in progress is worth another try. They are
    // recognised by message text, so a changed wording would turn a retry into a failure.
    if (!contains(text, "context deadline exceeded") && !contains(text, "is already in progress")) {
      return std::unexpected(removed.error());
    }
    if (!context.SleepFor(kNetworkRemoveRetryPause)) return std::unexpected(removed.error());
  }
}

// The short image name and tag of each running container of the stack made from `image`; containers
// whose image reference cannot be taken apart are logged and left out.
core::Result<std::vector<std::pair<ContainerSummary, std::string>>> containersOfImage(const std::string& stack,
                                                                                      const std::string& image) {
  // Stopped containers are left out, so remains of an earlier version do not count against an
  // update.
  auto containers = FindContainersByState(stack, kStateRunning);
  if (!containers) return std::unexpected(containers.error());
  std::vector<std::pair<ContainerSummary, std::string>> found;
  for (ContainerSummary& container : *containers) {
    auto trimmed = ImageTrimRepo(container.Image);
    if (!trimmed) {
      logger::Get().Errorf("failed to trim repo from image %q: %s", container.Image, trimmed.error());
      continue;
    }
    // Moving both halves is fine because neither is read again in this round.
    if (trimmed->first == image) found.emplace_back(std::move(container), std::move(trimmed->second));
  }
  return found;
}

}  // namespace

core::Result<void> StackDeploy(core::CommandRunner& runner, const std::string& name, const std::string& file) {
  // The option --with-registry-auth passes the client's registry login to the swarm nodes, which
  // pull the images themselves. All tries share one 300 s context: if the first takes 200 s, 100 s
  // remain for the others.
  return runner.ExecRetry(core::Context::Background().WithTimeout(kStackDeployLimit), kStackDeployTries,
                          core::Command{"docker", {"stack", "deploy", "--with-registry-auth", "-c", file, name}});
}

core::Result<void> StackRemove(core::CommandRunner& runner, const std::string& name) {
  auto output = runner.Exec(core::Command{"docker", {"stack", "rm", name}});
  if (!output) return std::unexpected(output.error());
  logger::Get().Infof("%s", *output);

  // The command can return while containers of the stack still exist, so those are removed here by
  // label. They go before the networks, because the engine refuses to remove a network that still
  // has containers attached.
  auto containers = GetContainers({{"label", StackLabel(name)}});
  if (!containers) return std::unexpected(containers.error());
  for (const ContainerSummary& container : *containers) {
    if (auto removed = ContainerRemove(container.Id); !removed) {
      return std::unexpected(
          core::Errorf("failed to remove stack: failed to remove container %s: %w", container.Id, removed.error()));
    }
  }

  auto networks = GetStackNetworks(name);
  if (!networks) return std::unexpected(networks.error());
  for (const NetworkResource& network : *networks) {
    // This call also waits until the network has vanished, so networks go one after another and
    // their waiting times add up.
    if (auto removed = NetworkRemove(network.Id); !removed) {
      return std::unexpected(
          core::Errorf("failed to remove stack: failed to remove network %s: %w", network.Id, removed.error()));
    }
  }
  return {};
}

core::Result<std::vector<NetworkResource>> GetStackNetworks(const std::string& name) {
  auto client = EngineClient::FromEnvironment();
  if (!client) return std::unexpected(client.error());
  return listNetworks(*client, core::Context::Background().WithTimeout(kListLimit), {{"label", {StackLabel(name)}}});
}

core::Result<void> NetworkRemove(const std::string& id) {
  auto client = EngineClient::FromEnvironment();
  if (!client) return std::unexpected(client.error());
  const Filters by_id = {{"id", {id}}};
  // If the engine does not list the id, the removal loop has nothing to do and the wait below ends
  // on an empty listing, so removing an absent network succeeds.
  auto networks = listNetworks(*client, core::Context::Background().WithTimeout(kListLimit), by_id);
  if (!networks) return std::unexpected(networks.error());

  const core::Context removals = core::Context::Background().WithTimeout(kNetworkRemoveLimit);
  for (const NetworkResource& network : *networks) {
    logger::Get().Infof("docker network rm %s", id);
    if (auto removed = removeNetwork(*client, removals, network.Id); !removed) return removed;
  }

  // The limit applies to the listings as well as to the poll, so a listing that hangs is cut off
  // too.
  const core::Context listings = core::Context::Background().WithTimeout(kNetworkGoneLimit);
  std::optional<core::Error> failure;
  const core::PollOutcome outcome =
      core::PollTicks(core::Context::Background(), kNetworkGoneInterval, kNetworkGoneLimit, [&] {
        auto left = listNetworks(*client, listings, by_id);
        // A failed listing also ends the poll by returning true. Its error is therefore kept aside
        // and tested before the outcome: Satisfied alone does not prove that the network is gone.
        if (!left) failure = left.error();
        return !left || left->empty();
      });
  if (failure) return std::unexpected(core::Errorf("failed to wait network deleting: %w", *failure));
  if (outcome != core::PollOutcome::Satisfied)
    return std::unexpected(core::Error("failed to wait network deleting: timeout"));
  return {};
}

core::Result<void> VolumeRemove(const std::string& name, std::chrono::milliseconds interval,
                                std::chrono::milliseconds limit) {
  auto client = EngineClient::FromEnvironment();
  if (!client) return std::unexpected(client.error());
  auto volumes = GetJson<VolumeList>(*client, core::Context::Background().WithTimeout(kListLimit),
                                     EngineRequest{.path = "/volumes"}, "volume list");
  if (!volumes) return std::unexpected(volumes.error());
  const std::vector<std::string>& names = volumes->Names;
  // Names are compared whole, so "data" does not match "mystack_data".
  if (std::ranges::find(names, name) == names.end()) return {};

  // The users are listed for the log only and do not prevent the removal. A failed listing,
  // however, ends the call before anything is removed.
  auto users = client->ContainerList(core::Context::Background().WithTimeout(kListLimit), {{"volume", {name}}}, true);
  if (!users) return std::unexpected(users.error());
  for (const ContainerSummary& container : *users) {
    logger::Get().Infof("volume %s used by container %s with state %s", name, container.Id, container.State);
  }

  auto segment = PathSegment(name);
  if (!segment) return std::unexpected(segment.error());
  EngineRequest request{.method = "DELETE", .path = "/volumes/" + *segment};
  request.query.SetBool("force", true);
  logger::Get().Infof("docker volume remove %s", name);
  // Reported as it stands only if the poll ends before its first try; each failed try replaces it.
  core::Error last_error("no removal was tried");
  const core::PollOutcome outcome = core::PollTicks(core::Context::Background(), interval, limit, [&] {
    logger::Get().Debugf("docker volume remove %s", name);
    auto removed = client->Send(core::Context::Background().WithTimeout(kVolumeRemoveTryLimit), request);
    if (removed || contains(removed.error().Message(), "not found")) return true;
    logger::Get().Debugf("failed to remove volume %q", removed.error().Message());
    // Errors other than "not found", such as a volume still in use, lead to another try at the
    // next tick, since a container may release the volume meanwhile.
    last_error = removed.error();
    return false;
  });
  if (outcome != core::PollOutcome::Satisfied) {
    return std::unexpected(core::Errorf("failed wait %v volume remove %q last error: %w", limit, name, last_error));
  }
  return {};
}

bool StackProbeHttpService(const core::Context& context, const std::string& url, std::chrono::milliseconds wait,
                           const std::string& pinned_certificate_file) {
  // The control plane may run with a self-signed certificate that nothing else vouches for.
  const net::HttpClient client(net::ClientOptions{.request_timeout = kProbeRequestTimeout,
                                                  .follow_redirects = true,
                                                  .pinned_certificate_file = pinned_certificate_file,
                                                  .verify_server = !pinned_certificate_file.empty()});
  // No answer and an answer other than 200 both mean "not ready yet" and keep the poll going.
  const core::PollOutcome outcome = core::PollTicks(context, kProbeInterval, wait, [&] {
    auto response = client.Do(context, net::Request{.method = "GET", .url = url});
    if (!response) {
      logger::Get().Debugf("error from %q: %s", url, response.error());
      return false;
    }
    logger::Get().Debugf("response from %q %s %s", url, response->body, "<nil>");
    if (response->status == 200) return true;
    logger::Get().Debugf("http code from %q: %d", url, response->status);
    return false;
  });
  return outcome == core::PollOutcome::Satisfied;
}

core::Result<void> StackEnsureContainersImageVersion(const core::Context& context, const std::string& stack,
                                                     const std::string& image, const std::string& version,
                                                     std::chrono::milliseconds interval) {
  // With the largest duration as limit, it is the context that ends an unfinished wait. A failed
  // listing counts as "not yet", so a passing engine error does not end it.
  const core::PollOutcome outcome = core::PollTicks(context, interval, core::Clock::duration::max(), [&] {
    auto containers = containersOfImage(stack, image);
    if (!containers) {
      logger::Get().Debugf("failed ensure stack version: failed to get containers: %s", containers.error());
      return false;
    }
    // This is also true for an empty list: with no running container of the image there is nothing
    // to wait for.
    return std::ranges::all_of(*containers, [&version](const auto& container) { return container.second == version; });
  });
  if (outcome != core::PollOutcome::Satisfied) return std::unexpected(*context.Err());
  return {};
}

core::Result<void> StackStopContainersOldImageVersion(const std::string& stack, const std::string& image,
                                                      const std::string& version) {
  auto containers = containersOfImage(stack, image);
  if (!containers) return std::unexpected(core::Errorf("failed to get containers: %w", containers.error()));
  // Declared after the container list and so destroyed before it: the jthread destructors join
  // every kill at return, which keeps the references held by the threads valid.
  std::vector<std::jthread> kills;
  for (const auto& [container, tag] : *containers) {
    if (tag == version) continue;
    logger::Get().Infof("stop old container %q image %q at update to version %q", container.Id, container.Image,
                        version);
    kills.emplace_back([&container = container, &version] {
      if (auto killed = ContainerKill(container.Id); !killed) {
        logger::Get().Errorf("failed to stop old container %q image %q for version %q: %s", container.Id,
                             container.Image, version, killed.error());
      }
    });
  }
  return {};
}

}  // namespace mivra::docker
