// The cluster record: every member connected, built from the configuration's cluster section.
#pragma once

#include <string>

#include "cluster/node.h"
#include "cluster/remote_shell.h"
#include "config/config.h"
#include "core/error.h"

namespace mivra::cluster {

// A cluster of swarm managers sharing one Ceph file system and one virtual IP.
struct Cluster {
  std::string JoinTokenManager;  // the swarm's manager join token; never logged
  std::string SwarmManagerIP;    // a manager that joining nodes contact on port 2377; never stored
  cluster::Nodes Nodes;          // every member, connected
  std::string PrivateKeyPath;    // key file that opens every node as root
  std::string StorageName;       // the Ceph file system holding the stack's data
  std::string VirtualIP;         // the cluster's virtual IP address
  std::string RealIP;            // the address of the server this program runs on
  std::string privateKey;        // the key file's content, read when the nodes are connected; never stored
};

// Builds the cluster from the configuration's section and connects every member (Check).
core::Result<Cluster> NewCluster(const config::ClusterConfig& section, const Connector& connector);
// Connects every member one after another; the members that fail are all named in one error.
core::Result<void> Check(Cluster& cluster, const Connector& connector);
// The configuration's cluster section for the record.
config::ClusterConfig Config(const Cluster& cluster);

}  // namespace mivra::cluster
