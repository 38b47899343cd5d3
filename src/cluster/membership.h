// Cluster membership: making a server ready, joining it as a swarm manager with the shared storage
// and the virtual IP, adding and deleting members, and dismantling the swarm.
#pragma once

#include <string>

#include "cluster/cluster.h"
#include "cluster/node.h"
#include "cluster/services.h"
#include "core/error.h"

namespace mivra::cluster {

// Where the program is copied to prepare a node.
inline constexpr std::string_view kNodeInstaller = "/tmp/installer";
// Where a node keeps the cluster's key.
inline constexpr std::string_view kNodeClusterKey = "/root/.ssh/cluster_id_rsa";

// Makes the node ready to join: Ceph's keys, this server's firewall, the cluster key and the program
// on the node, any installation there purged, a container engine installed when it has none, its old
// swarm left, the cluster's software installed and its firewall opened to the nodes.
core::Result<void> prepare(const Cluster& cluster, const Node& node, const Services& services);
// Copies the running program to `remote_path` on the node, stopping a copy running there first.
core::Result<void> copyInstaller(const Cluster& cluster, const Node& node, const std::string& remote_path,
                                 const Services& services);
// Copies this server's configuration to the node, naming the node's address as its real IP.
core::Result<void> copyConfig(const Cluster& cluster, const Node& node, const Services& services);
// Removes the configuration directory from the node.
core::Result<void> deleteConfig(const Cluster& cluster, const Node& node, const Services& services);
// Makes a prepared node a member: configuration, Ceph files and mounts, the virtual IP, the program,
// every member's firewall, and the swarm; a node that fails is left without configuration.
core::Result<void> join(Cluster& cluster, const Node& node, const Services& services);
// Prepares, adds to Ceph and joins the new nodes, already in the cluster's node list.
core::Result<void> Add(Cluster& cluster, const Nodes& new_nodes, const Services& services);
// Removes the member with the node's IP from the swarm and makes it leave.
core::Result<void> Delete(const Cluster& cluster, const Node& node, const Services& services);
// Removes every node from this server's swarm and leaves it, logging each failure as a warning.
void destroyCluster(const Services& services);

}  // namespace mivra::cluster
