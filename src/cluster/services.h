// What the cluster procedures use on this server: the configuration, the program's own file, the
// engine's swarm, the storage and virtual IP procedures, the firewall and the nodes' connector.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cluster/cluster.h"
#include "cluster/node.h"
#include "cluster/remote_shell.h"
#include "cluster/storage_host.h"
#include "config/config.h"
#include "config/config_file.h"
#include "core/context.h"
#include "core/error.h"
#include "core/exec.h"
#include "docker/swarm.h"
#include "host/firewalld.h"
#include "update/self_update.h"

namespace mivra::cluster {

// This server's engine: its swarm and its stacks.
struct Swarm {
  std::function<bool()> is_swarm_mode = docker::IsSwarmMode;                                // whether it is in a swarm
  std::function<core::Result<void>()> leave = docker::SwarmLeave;                           // leaves the swarm by force
  std::function<core::Result<void>(const std::string& ip)> init = docker::SwarmInit;        // starts a swarm on `ip`
  std::function<core::Result<docker::JoinTokens>()> join_tokens = docker::SwarmJoinTokens;  // the join tokens
  std::function<core::Result<std::vector<docker::SwarmNode>>()> nodes = docker::SwarmNodes;  // the swarm's nodes
  std::function<core::Result<void>(const docker::SwarmNode&, bool force)> remove_node =
      docker::SwarmNodeRemove;                                                                       // removes a node
  std::function<core::Result<void>(const std::string& name)> remove_stack;                           // removes a stack
  std::function<core::Result<void>(const std::string& name, const std::string& file)> deploy_stack;  // deploys one

  // The engine of this server.
  static Swarm Local();
};

// The shared storage and the virtual IP, on this server and on the nodes.
struct Storage {
  // Installs the cluster's software on this server.
  std::function<core::Result<void>(const core::Context&)> install;
  // Bootstraps Ceph on `ip` unless a Ceph cluster answers already.
  std::function<core::Result<void>(const std::string& ip)> ceph_init_cluster;
  // Creates the file system `name` over every node's disks and mounts each storage on its directory.
  std::function<core::Result<void>(const std::string& ip, const std::string& name,
                                   const std::map<std::string, std::string>& storage, const Nodes& nodes)>
      ceph_init_storage;
  // Gives the node this server's Ceph configuration and keys.
  std::function<core::Result<void>(const Node&)> copy_ceph_dir;
  // Gives the node a ceph.conf naming its own monitor.
  std::function<core::Result<void>(const Node&)> copy_ceph_conf;
  // Makes the node a Ceph host and its disks OSDs.
  std::function<core::Result<void>(const Node&)> join_ceph;
  // Serves the configured virtual IP on this server.
  std::function<core::Result<void>()> virtual_ip_set;
  // Installs the boot-time unit that serves the virtual IP.
  std::function<core::Result<void>(const config::Config&)> virtual_ip_service_create;

  // The procedures of this build.
  static Storage Built();
};

// Everything the cluster procedures reach beyond the nodes' shells.
struct Services {
  Connector connector;                                                             // reaches the nodes
  core::CommandRunner* runner = &core::Local();                                    // this server's programs
  host::firewalld::FirewalldHost firewalld;                                        // this server's firewall
  std::string installed_config = "/usr/local/mivra/config/config.yml";             // what initialisation requires
  std::function<core::Result<config::Config>()> load_config = config::LoadConfig;  // the installed configuration
  std::function<core::Result<std::string>()> executable = update::ExecutablePath;  // the running program's path
  std::string temp_dir = TempDirectory();            // where copies for the nodes are made
  std::chrono::milliseconds pause_after_copy{1000};  // after the program reaches a node
  Swarm swarm = Swarm::Local();
  Storage storage = Storage::Built();
};

}  // namespace mivra::cluster
