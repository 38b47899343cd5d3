// The cluster's firewall zone: the ports the swarm and Ceph use, open only to the cluster's nodes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/exec.h"
#include "host/firewalld.h"

namespace mivra::cluster {

// The zone whose sources are the cluster's nodes.
inline constexpr std::string_view kFirewallZone = "ceph";

// Opens the zone "ceph" for the nodes' addresses, in order: creates the zone, opens the swarm and
// Ceph ports there for TCP and UDP, adds each address as a source, and closes the services "ceph"
// and "ceph-mon" in the default zone.
core::Result<void> configureFirewall(core::CommandRunner& runner, const core::Context& context,
                                     const std::vector<std::string>& addresses,
                                     const host::firewalld::FirewalldHost& firewalld = {});

}  // namespace mivra::cluster
