/*
 * Turns the configuration's cluster section into a record with connected members, and back again.
 * NewCluster validates the section, merges its nodes by IP and hands the record to Check, which
 * reads the key file and replaces the unconnected nodes with connected ones. Config is the way
 * back for saving and leaves out the manager IP and the key's content.
 */
#include "cluster/cluster.h"

#include <algorithm>

#include "core/files.h"
#include "core/go_format.h"

namespace mivra::cluster {
namespace {

// The configuration nodes in the source-like notation operators know from the program's messages:
// []config.Node{config.Node{IP:"10.0.0.1", Hostname:"", Disks:[]string{"/dev/sdb"}}}.
std::string sourceForm(const std::vector<config::Node>& nodes) {
  std::string text = "[]config.Node{";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const config::Node& node = nodes[i];
    if (i > 0) text += ", ";
    text += "config.Node{IP:" + core::Quote(node.IP) + ", Hostname:" + core::Quote(node.Hostname) + ", Disks:";
    if (node.Disks.empty()) {
      // A node without disks is printed as a nil slice, not as an empty pair of braces.
      text += "[]string(nil)";
    } else {
      text += "[]string{";
      for (std::size_t d = 0; d < node.Disks.size(); ++d) text += (d > 0 ? ", " : "") + core::Quote(node.Disks[d]);
      text += "}";
    }
    text += "}";
  }
  return text + "}";
}

}  // namespace

core::Result<Cluster> NewCluster(const config::ClusterConfig& section, const Connector& connector) {
  if (section.Nodes.empty()) return std::unexpected(core::Error("zero nodes were provided"));
  for (std::size_t i = 0; i < section.Nodes.size(); ++i) {
    if (section.Nodes[i].IP.empty()) {
      return std::unexpected(core::Errorf("node at index %d has empty host field: %s", i, sourceForm(section.Nodes)));
    }
  }
  if (!core::PathExists(section.PrivateKeyPath)) {
    return std::unexpected(core::Errorf("private file path does not exists %q", section.PrivateKeyPath));
  }
  Cluster cluster;
  for (const config::Node& stored : section.Nodes) {
    auto member = std::ranges::find(cluster.Nodes, stored.IP, &Node::IP);
    if (member == cluster.Nodes.end()) member = cluster.Nodes.insert(cluster.Nodes.end(), UnconnectedNode(stored.IP));
    member->Disks = stored.Disks;
  }
  // back() is valid because an empty section was refused above.
  cluster.SwarmManagerIP = cluster.Nodes.back().IP;
  cluster.JoinTokenManager = section.JoinTokenManager;
  cluster.PrivateKeyPath = section.PrivateKeyPath;
  cluster.StorageName = section.StorageName;
  cluster.VirtualIP = section.VirtualIP;
  cluster.RealIP = section.RealIP;
  if (auto checked = Check(cluster, connector); !checked) return std::unexpected(checked.error());
  return cluster;
}

core::Result<void> Check(Cluster& cluster, const Connector& connector) {
  if (cluster.Nodes.empty()) return std::unexpected(core::Error("failed to check cluster: there are no defined nodes"));
  auto key = core::ReadFile(cluster.PrivateKeyPath);
  if (!key) {
    return std::unexpected(core::Errorf("failed to read private key file %q: %w", cluster.PrivateKeyPath, key.error()));
  }
  cluster.privateKey = std::move(*key);
  // Connected nodes are gathered apart and replace the members only if all of them succeeded, so
  // after a failed connection cluster.Nodes is unchanged.
  Nodes connected;
  std::vector<std::string> failures;
  for (const Node& member : cluster.Nodes) {
    auto node = NewNode(member.IP, cluster.PrivateKeyPath, member.Disks, connector);
    if (node) {
      connected.push_back(std::move(*node));
    } else {
      // Goes on to the next member, so one run reports all unreachable nodes.
      failures.push_back(node.error().Message());
    }
  }
  if (!failures.empty()) return std::unexpected(core::Errorf("failed to check cluster: %s", failures));
  cluster.Nodes = std::move(connected);
  return {};
}

config::ClusterConfig Config(const Cluster& cluster) {
  return {.JoinTokenManager = cluster.JoinTokenManager,
          .Nodes = Config(cluster.Nodes),
          .PrivateKeyPath = cluster.PrivateKeyPath,
          .StorageName = cluster.StorageName,
          .VirtualIP = cluster.VirtualIP,
          .RealIP = cluster.RealIP};
}

}  // namespace mivra::cluster
