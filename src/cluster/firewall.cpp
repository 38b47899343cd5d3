/*
 * Builds the cluster's firewall zone step by step through the firewalld helpers and returns at the
 * first step that fails. The zone is created first, because the ports and sources are then
 * attached to it by name. Finished steps are not undone, so a failure can leave the zone with only
 * part of its ports or sources.
 */
#include "cluster/firewall.h"

#include <array>

#include "core/go_format.h"

namespace mivra::cluster {
namespace {

// SSH, swarm management, swarm node communication, overlay traffic, the Ceph daemons, the Ceph
// monitor (messenger v1 and v2) and the Ceph manager's metrics.
constexpr std::array<std::string_view, 8> kClusterPorts = {"22",        "2377", "7946", "4789",
                                                           "6800-7300", "6789", "3300", "9283"};

}  // namespace

core::Result<void> configureFirewall(core::CommandRunner& runner, const core::Context& context,
                                     const std::vector<std::string>& addresses,
                                     const host::firewalld::FirewalldHost& firewalld) {
  namespace fw = host::firewalld;
  const std::string zone(kFirewallZone);
  // An empty list is refused before firewalld is touched, so no zone is created without sources.
  if (addresses.empty()) return std::unexpected(core::Error("nodes hosts list is empty"));
  if (auto added = fw::AddZone(runner, context, zone, firewalld); !added) {
    return std::unexpected(core::Errorf("failed to add zone %q: %w", zone, added.error()));
  }
  for (const std::string_view port : kClusterPorts) {
    if (auto opened = fw::AddPortToZone(runner, context, zone, {std::string(port)}, firewalld); !opened) {
      return std::unexpected(core::Errorf("failed to add port %q to zone %q: %w", port, zone, opened.error()));
    }
  }
  // One call per address lets the error name the address that failed.
  for (const std::string& address : addresses) {
    if (auto added = fw::AddSourceToZone(runner, context, zone, {address}, firewalld); !added) {
      return std::unexpected(core::Errorf("failed to add host %q to zone %q: %w", address, zone, added.error()));
    }
  }
  return fw::RemoveService(runner, context, {"ceph", "ceph-mon"}, firewalld);
}

}  // namespace mivra::cluster
