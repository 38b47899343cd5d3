// Turning a single-server installation into a cluster of three or more swarm managers.
#pragma once

#include <string>

#include "cluster/node.h"
#include "cluster/services.h"
#include "config/config.h"
#include "core/error.h"

namespace mivra::cluster {

// Initialises the cluster from this server, whose address `listen_ip` is among `nodes`: the swarm
// re-created here, Ceph bootstrapped, every other node prepared, the stack's data put on Ceph, the
// virtual IP set up, every other node joined and the stack deployed with one API and web replica
// per node. Prints the administrator area's address when done.
core::Result<void> clusterInit(const std::string& listen_ip, const std::string& virtual_ip,
                               const std::string& application_hostname, const std::string& key_path, const Nodes& nodes,
                               const Services& services = {});

// The text printed after a successful initialisation, with colour escapes when `colours` is set.
std::string InitiatedMessage(const config::Config& config, bool colours);

}  // namespace mivra::cluster
