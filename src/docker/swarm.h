// The swarm of the local engine: whether it takes part in one, initialisation, join tokens, leaving,
// and the swarm's nodes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"

namespace mivra::docker {

// The version of a swarm object, which an update must name.
struct SwarmVersion {
  std::uint64_t Index = 0;
};

// What the swarm's managers are told about a node.
struct NodeSpec {
  std::string Name{};
  std::map<std::string, std::string> Labels{};
  std::string Role{};          // "manager" or "worker"
  std::string Availability{};  // "active", "pause" or "drain"
};

// What the node reports about itself.
struct NodeDescription {
  std::string Hostname{};
};

// The node's state as the managers see it.
struct NodeStatus {
  std::string State{};  // "ready", "down", ...
  std::string Addr{};   // the node's IP address
};

// A manager's own state; empty for a worker.
struct ManagerStatus {
  bool Leader = false;
  std::string Reachability{};
  std::string Addr{};  // the manager's address and port
};

// One node of the swarm.
struct SwarmNode {
  std::string ID{};
  SwarmVersion Version{};
  NodeSpec Spec{};
  NodeDescription Description{};
  NodeStatus Status{};
  docker::ManagerStatus ManagerStatus{};
};

// The tokens with which other engines join the swarm; secrets, never logged.
struct JoinTokens {
  std::string Worker{};
  std::string Manager{};
};

// Whether the engine takes part in a swarm; false when the engine cannot be asked.
bool IsSwarmMode();
// Makes the engine the manager of a new swarm on `ip` (port 2377) unless it already manages one.
core::Result<void> SwarmInit(const std::string& ip);
// The worker and manager join tokens of the swarm.
core::Result<JoinTokens> SwarmJoinTokens();
// Leaves the swarm by force; an engine in no swarm is success.
core::Result<void> SwarmLeave();
// All nodes of the swarm.
core::Result<std::vector<SwarmNode>> SwarmNodes();
// Removes the node, demoting a manager to a worker first.
core::Result<void> SwarmNodeRemove(const SwarmNode& node, bool force);

}  // namespace mivra::docker
