// Cluster nodes: the node-list syntax IP:/dev/disk, connecting a node and running commands on it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/remote_shell.h"
#include "config/config.h"
#include "core/error.h"

namespace mivra::cluster {

// One server of the cluster.
struct Node {
  std::string IP;                          // address for SSH, Ceph and the swarm; the node's identity
  std::string Hostname;                    // what `hostname` printed on the node; empty until connected
  std::vector<std::string> Disks;          // block devices given to Ceph
  std::shared_ptr<RemoteShell> sshClient;  // root shell on the node; null until connected

  // Runs `command` on the node, logging it before and its output after; the join token is masked in
  // both log lines and in the error, which carries the command, its output and its exit status.
  [[nodiscard]] core::Result<void> Exec(std::string_view command) const;
  // Copies the local file to `remote_path` on the node with `mode` ("0644").
  [[nodiscard]] core::Result<void> CopyFile(const std::string& local_path, const std::string& remote_path,
                                            std::string_view mode) const;
};

// A list of nodes.
using Nodes = std::vector<Node>;

// A node known by its IP alone: no host name, no disks, no connection.
Node UnconnectedNode(std::string ip);
// Parses "IP:/dev/disk" entries separated by ",": one node per IP with its distinct disks, in order
// of first appearance; pieces after a second ":" are ignored. Nodes come back unconnected.
core::Result<Nodes> ParseNodes(std::string_view text);
// The node as "IP:disk" entries joined by ","; empty for a node without disks.
std::string String(const Node& node);
// The nodes' texts joined by ",".
std::string String(const Nodes& nodes);
// Each node's text, for messages that quote a list of nodes.
std::vector<std::string> Strings(const Nodes& nodes);
// The nodes as configuration records: IP, host name and disks.
std::vector<config::Node> Config(const Nodes& nodes);

// Connects the node at `ip` with the key file at `key_path`, proves its disks exist, reads its host
// name and records "IP hostname" in this server's hosts file.
core::Result<Node> NewNode(const std::string& ip, const std::string& key_path, const std::vector<std::string>& disks,
                           const Connector& connector);

}  // namespace mivra::cluster
