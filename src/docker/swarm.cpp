#include "docker/swarm.h"

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/go_format.h"
#include "core/logger.h"
#include "docker/engine_client.h"
#include "docker/engine_json.h"

namespace mivra::docker {

// NOLINTBEGIN(readability-identifier-naming): the names nlohmann-json looks for.
void from_json(const nlohmann::json& json, SwarmNode& node) {
  core::ReadField(json, "ID", node.ID);
  if (auto version = json.find("Version"); version != json.end())
    core::ReadField(*version, "Index", node.Version.Index);
  if (auto spec = json.find("Spec"); spec != json.end()) {
    core::ReadField(*spec, "Name", node.Spec.Name);
    core::ReadField(*spec, "Labels", node.Spec.Labels);
    core::ReadField(*spec, "Role", node.Spec.Role);
    core::ReadField(*spec, "Availability", node.Spec.Availability);
  }
  if (auto description = json.find("Description"); description != json.end()) {
    core::ReadField(*description, "Hostname", node.Description.Hostname);
  }
  if (auto status = json.find("Status"); status != json.end()) {
    core::ReadField(*status, "State", node.Status.State);
    core::ReadField(*status, "Addr", node.Status.Addr);
  }
  if (auto manager = json.find("ManagerStatus"); manager != json.end()) {
    core::ReadField(*manager, "Leader", node.ManagerStatus.Leader);
    core::ReadField(*manager, "Reachability", node.ManagerStatus.Reachability);
    core::ReadField(*manager, "Addr", node.ManagerStatus.Addr);
  }
}

void to_json(nlohmann::json& json, const NodeSpec& spec) {
  json = nlohmann::json{{"Labels", spec.Labels}, {"Role", spec.Role}, {"Availability", spec.Availability}};
  if (!spec.Name.empty()) json["Name"] = spec.Name;
}

void from_json(const nlohmann::json& json, JoinTokens& tokens) {
  if (auto found = json.find("JoinTokens"); found != json.end()) {
    core::ReadField(*found, "Worker", tokens.Worker);
    core::ReadField(*found, "Manager", tokens.Manager);
  }
}
// NOLINTEND(readability-identifier-naming)

namespace {

constexpr std::string_view kManagerRole = "manager";
constexpr std::string_view kWorkerRole = "worker";
constexpr std::string_view kSwarmPort = ":2377";

// The swarm as its manager sees it; an engine that manages no swarm answers with an error.
core::Result<JoinTokens> inspectSwarm(EngineClient& client) {
  return GetJson<JoinTokens>(client, core::Context::Background(), EngineRequest{.path = "/swarm"}, "swarm");
}

}  // namespace

bool IsSwarmMode() {
  auto client = EngineClient::FromEnvironment();
  if (!client) return false;
  auto info = client->SendJson(core::Context::Background(), EngineRequest{.path = "/info"});
  if (!info) return false;
  std::string state;
  if (auto swarm = info->find("Swarm"); swarm != info->end()) core::ReadField(*swarm, "LocalNodeState", state);
  return state != "inactive";
}

core::Result<void> SwarmInit(const std::string& ip) {
  auto client = EngineClient::FromEnvironment();
  if (!client) return std::unexpected(client.error());
  auto inspected = inspectSwarm(*client);
  if (inspected) return {};
  const EngineRequest request{
      .method = "POST",
      .path = "/swarm/init",
      .body = nlohmann::json{{"ListenAddr", ip + std::string(kSwarmPort)}, {"AdvertiseAddr", ip}}};
  auto initialised = client->Send(core::Context::Background(), request);
  if (!initialised) {
    logger::Get().Warnf("failed to inspect swarm: %s", inspected.error());
    logger::Get().Warnf("failed to init swarm: %s", initialised.error());
    return std::unexpected(initialised.error());
  }
  return {};
}

core::Result<JoinTokens> SwarmJoinTokens() {
  auto client = EngineClient::FromEnvironment();
  if (!client) return std::unexpected(client.error());
  return inspectSwarm(*client);
}

core::Result<void> SwarmLeave() {
  auto client = EngineClient::FromEnvironment();
  if (!client) return std::unexpected(client.error());
  EngineRequest request{.method = "POST", .path = "/swarm/leave"};
  request.query.SetBool("force", true);
  auto left = client->Send(core::Context::Background(), request);
  if (!left && left.error().Message().find("not part of a swarm") == std::string::npos) {
    return std::unexpected(left.error());
  }
  return {};
}

core::Result<std::vector<SwarmNode>> SwarmNodes() {
  auto client = EngineClient::FromEnvironment();
  if (!client) return std::unexpected(client.error());
  return GetJson<std::vector<SwarmNode>>(*client, core::Context::Background(), EngineRequest{.path = "/nodes"},
                                         "node list");
}

core::Result<void> SwarmNodeRemove(const SwarmNode& node, bool force) {
  auto client = EngineClient::FromEnvironment();
  if (!client) return std::unexpected(client.error());
  auto id = PathSegment(node.ID);
  if (!id) return std::unexpected(id.error());
  if (node.Spec.Role == kManagerRole) {
    NodeSpec spec = node.Spec;
    spec.Role = kWorkerRole;
    EngineRequest update{.method = "POST", .path = "/nodes/" + *id + "/update", .body = spec};
    update.query.Set("version", std::to_string(node.Version.Index));
    if (auto demoted = client->Send(core::Context::Background(), update); !demoted) {
      return std::unexpected(core::Errorf("failed to demote node: %w", demoted.error()));
    }
  }
  EngineRequest removal{.method = "DELETE", .path = "/nodes/" + *id};
  if (force) removal.query.SetBool("force", true);
  auto removed = client->Send(core::Context::Background(), removal);
  if (!removed) return std::unexpected(removed.error());
  return {};
}

}  // namespace mivra::docker
