// The cluster sub-command: its flag values and the one action they choose.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cluster/cluster.h"
#include "cluster/node.h"
#include "cluster/remote_shell.h"
#include "config/config.h"
#include "config/config_file.h"
#include "core/context.h"
#include "core/error.h"

namespace mivra::cluster {

// Values of the cluster flag set.
struct Flags {
  std::string init;
  std::string application_hostname;
  std::string virtual_ip;
  bool add_nodes = false;
  bool del_nodes = false;
  bool destroy = false;
  std::string private_key = "/root/.ssh/id_rsa";
  std::string nodes;
  bool virtual_ip_set = false;
  std::string virtual_ip_configure;
  std::string virtual_ip_configure_real_ip;
  bool check_nodes = false;
  bool configure_firewall = false;
  bool install = false;
  bool mount_storage = false;
  std::string mount_storage_name;
  std::string mount_storage_ip;
};

// The cluster procedures the actions hand over to.
struct Procedures {
  // Initialises the cluster: listen address, virtual IP, application host name, key path, nodes.
  std::function<core::Result<void>(const std::string&, const std::string&, const std::string&, const std::string&,
                                   const Nodes&)>
      init;
  // Sets up the virtual IP from the installed configuration.
  std::function<core::Result<void>()> virtual_ip_set;
  // Records the virtual IP and real IP and installs the boot-time unit.
  std::function<core::Result<void>(const std::string& virtual_ip, const std::string& real_ip)> virtual_ip_configure;
  // Opens the cluster firewall zone for the addresses, in order.
  std::function<core::Result<void>(const std::vector<std::string>& ips)> configure_firewall;
  // Installs the cluster's software on this server.
  std::function<core::Result<void>(const core::Context&)> install;
  // Mounts a storage: file system, storage name, monitor IP, directory, directory for old content.
  std::function<core::Result<void>(const std::string&, const std::string&, const std::string&, const std::string&,
                                   const std::string&)>
      mount_storage;
  // Adds the new nodes, already in the cluster's node list, to the cluster.
  std::function<core::Result<void>(Cluster&, const Nodes& new_nodes)> add;
  // Removes the member with the node's IP from the cluster.
  std::function<core::Result<void>(Cluster&, const Node&)> remove;
  // Destroys the cluster, logging its troubles.
  std::function<core::Result<void>()> destroy;

  // The procedures of this build.
  static Procedures Built();
};

// What the actions work with.
struct Environment {
  Connector connector;                                                             // reaches the nodes
  std::function<core::Result<config::Config>()> load_config = config::LoadConfig;  // the installed configuration
  Procedures procedures = Procedures::Built();
};

// Runs the first action the flags choose; -add-nodes, -del-nodes and -destroy chain, each after the
// previous one succeeded. No action flag: nothing to do.
core::Result<void> Run(const Flags& flags, const Environment& environment = {});

}  // namespace mivra::cluster
