/*
 * Maps the parsed command-line flags to the cluster procedures. Run picks the action and calls it
 * through the function table in Environment, which Procedures::Built fills with the real
 * implementations, so another table can stand in for them. Adding and deleting members share a
 * first stage that loads the configuration, connects its cluster and parses the node list; each
 * then changes the cluster first and saves the configuration last, so the file records only
 * changes that went through.
 */
#include "cluster/command.h"

#include <algorithm>
#include <chrono>

#include "cluster/firewall.h"
#include "cluster/init.h"
#include "cluster/membership.h"
#include "cluster/storage.h"
#include "cluster/virtual_ip.h"
#include "core/go_format.h"

namespace mivra::cluster {
namespace {

// How long installing the cluster's software on this server may take.
constexpr std::chrono::seconds kInstallTimeLimit{300};

// The -nodes list parsed, or the error that quotes it.
core::Result<Nodes> parseNodesFlag(const std::string& text) {
  auto nodes = ParseNodes(text);
  if (!nodes) return std::unexpected(core::Errorf("failed to parse %q: %w", text, nodes.error()));
  return nodes;
}

// The installed configuration's cluster, every member connected.
core::Result<Cluster> installedCluster(const config::Config& config, const Connector& connector) {
  auto cluster = NewCluster(config.Cluster, connector);
  if (!cluster) return std::unexpected(core::Errorf("failed to check cluster: %w", cluster.error()));
  return cluster;
}

// Saves the changed configuration to its own path.
core::Result<void> saveConfig(const config::Config& config) {
  if (auto saved = config::SaveConfig(config); !saved) {
    return std::unexpected(core::Errorf("failed to save config: %w", saved.error()));
  }
  return {};
}

// Mounts every storage of the default configuration onto its directory, keeping old content beside it.
core::Result<void> mountStorage(const Flags& flags, const Procedures& procedures) {
  for (const auto& [storage, directory] : config::GetDefaults().GetMapStorageToDirectory()) {
    // The old content's directory is the target path with an underscore appended, so /data would
    // be kept at /data_. The first failing mount ends the loop, and those made before it stay in
    // place.
    auto mounted =
        procedures.mount_storage(flags.mount_storage_name, storage, flags.mount_storage_ip, directory, directory + "_");
    if (!mounted) return mounted;
  }
  return {};
}

// Proves that this server reaches every listed node with the key.
core::Result<void> checkNodes(const Flags& flags, const Environment& environment) {
  auto nodes = parseNodesFlag(flags.nodes);
  if (!nodes) return std::unexpected(nodes.error());
  config::ClusterConfig section;
  // Only the nodes and the key path are set, which is what NewCluster validates and needs to
  // connect. The resulting cluster is dropped, since reaching every node is the whole result.
  section.Nodes = Config(*nodes);
  section.PrivateKeyPath = flags.private_key;
  if (auto cluster = NewCluster(section, environment.connector); !cluster) {
    return std::unexpected(core::Errorf("failed to check cluster: %w", cluster.error()));
  }
  return {};
}

// What adding or deleting members starts from: the installed configuration, its cluster with every
// member connected, and the -nodes list.
struct MembershipChange {
  config::Config config;
  Cluster cluster;
  Nodes listed;
};

// Loads the configuration, connects its cluster and parses the -nodes list, in that order.
core::Result<MembershipChange> membershipChange(const Flags& flags, const Environment& environment) {
  auto config = environment.load_config();
  if (!config) return std::unexpected(config.error());
  // Connects every existing member, so one unreachable node stops an add or a delete before
  // anything is changed.
  auto cluster = installedCluster(*config, environment.connector);
  if (!cluster) return std::unexpected(cluster.error());
  auto listed = parseNodesFlag(flags.nodes);
  if (!listed) return std::unexpected(listed.error());
  return MembershipChange{std::move(*config), std::move(*cluster), std::move(*listed)};
}

// Connects the listed nodes, adds them to the installed cluster and records them in the configuration.
core::Result<void> addNodes(const Flags& flags, const Environment& environment) {
  auto change = membershipChange(flags, environment);
  if (!change) return std::unexpected(change.error());
  // These names refer to the parts inside change and are not copies, so edits to config below are
  // what saveConfig writes.
  auto& [config, cluster, listed] = *change;
  Nodes added;
  for (const Node& node : listed) {
    // All new nodes are connected before the add procedure starts, so a node that can't be reached
    // fails the call while the cluster is still untouched.
    auto connected = NewNode(node.IP, cluster.PrivateKeyPath, node.Disks, environment.connector);
    if (!connected) return std::unexpected(connected.error());
    // Each new node goes into both lists: the procedure gets a cluster that already contains it,
    // plus the list of those to join. The copy must come before the move on the next line, which
    // leaves the source emptied.
    cluster.Nodes.push_back(*connected);
    added.push_back(std::move(*connected));
  }
  if (auto joined = environment.procedures.add(cluster, added); !joined) {
    return std::unexpected(core::Errorf("failed to add new nodes %q: %w", Strings(added), joined.error()));
  }
  // Happens only after the join succeeded, so a failed add leaves the saved configuration as it
  // was.
  std::ranges::move(Config(added), std::back_inserter(config.Cluster.Nodes));
  return saveConfig(config);
}

// Removes the members with the listed IPs from the installed cluster and from the configuration.
core::Result<void> deleteNodes(const Flags& flags, const Environment& environment) {
  auto change = membershipChange(flags, environment);
  if (!change) return std::unexpected(change.error());
  auto& [config, cluster, listed] = *change;
  std::vector<std::string> removed;
  // Walks the configured members and not the -nodes list, so a listed IP that is no member is
  // ignored without an error. With members .1, .2, .3 and a list of .2, .9, only .2 is removed.
  for (const config::Node& member : config.Cluster.Nodes) {
    for (const Node& node : listed) {
      if (node.IP != member.IP) continue;
      if (auto deleted = environment.procedures.remove(cluster, UnconnectedNode(member.IP)); !deleted) {
        return std::unexpected(core::Errorf("failed to delete node %q: %w", member.IP, deleted.error()));
      }
      // Only noted here, because erasing from the vector during the range loop over it would
      // invalidate the loop's iterators. The erase follows once the loop is done.
      removed.push_back(member.IP);
    }
  }
  std::erase_if(config.Cluster.Nodes, [&removed](const config::Node& member) {
    return std::ranges::find(removed, member.IP) != removed.end();
  });
  return saveConfig(config);
}

}  // namespace

Procedures Procedures::Built() {
  // The lambdas fit each implementation to the table's signature and fix the arguments a caller
  // doesn't choose, such as default-built Services or the local runner for the firewall.
  // Designated initializers must follow the order in which the members are declared.
  return {
      .init = [](const std::string& listen_ip, const std::string& virtual_ip, const std::string& hostname,
                 const std::string& key_path,
                 const Nodes& nodes) { return clusterInit(listen_ip, virtual_ip, hostname, key_path, nodes); },
      .virtual_ip_set = [] { return virtualIPSet(); },
      .virtual_ip_configure = [](const std::string& virtual_ip,
                                 const std::string& real_ip) { return virtualIPConfigure(virtual_ip, real_ip); },
      .configure_firewall =
          [](const std::vector<std::string>& ips) {
            return configureFirewall(core::Local(), core::Context::Background(), ips);
          },
      .install = [](const core::Context& context) { return cluster::install(context); },
      .mount_storage =
          [](const std::string& name, const std::string& storage, const std::string& ip, const std::string& directory,
             const std::string& old_directory) { return mountStorage(name, storage, ip, directory, old_directory); },
      .add = [](Cluster& cluster, const Nodes& new_nodes) { return Add(cluster, new_nodes, Services{}); },
      .remove = [](Cluster& cluster, const Node& node) { return Delete(cluster, node, Services{}); },
      .destroy = []() -> core::Result<void> {
        destroyCluster(Services{});
        return {};
      }};
}

core::Result<void> Run(const Flags& flags, const Environment& environment) {
  const Procedures& procedures = environment.procedures;
  // The first matching flag wins for the actions down to check_nodes, since each of those branches
  // returns. With init and install both set, only init runs.
  if (!flags.init.empty()) {
    auto nodes = parseNodesFlag(flags.nodes);
    if (!nodes) return std::unexpected(nodes.error());
    return procedures.init(flags.init, flags.virtual_ip, flags.application_hostname, flags.private_key, *nodes);
  }
  if (flags.virtual_ip_set) return procedures.virtual_ip_set();
  if (!flags.virtual_ip_configure.empty()) {
    return procedures.virtual_ip_configure(flags.virtual_ip_configure, flags.virtual_ip_configure_real_ip);
  }
  if (flags.configure_firewall) {
    auto nodes = parseNodesFlag(flags.nodes);
    if (!nodes) return std::unexpected(nodes.error());
    std::vector<std::string> ips;
    for (const Node& node : *nodes) ips.push_back(node.IP);
    if (auto opened = procedures.configure_firewall(ips); !opened) {
      return std::unexpected(core::Errorf("failed to configure firewall: %w", opened.error()));
    }
    return {};
  }
  if (flags.install) {
    // The time limit starts counting when the context is built here, so it covers the whole
    // installation and not each command in it.
    if (auto installed = procedures.install(core::Context::Background().WithTimeout(kInstallTimeLimit)); !installed) {
      return std::unexpected(core::Errorf("failed to install: %w", installed.error()));
    }
    return {};
  }
  if (flags.mount_storage) return mountStorage(flags, procedures);
  if (flags.check_nodes) return checkNodes(flags, environment);
  // Unlike the branches above, a successful add falls through, so one call can add, then delete,
  // then destroy. Deleting loads the configuration anew instead of reusing what the add worked on,
  // and a failure in either step stops the ones after it.
  if (flags.add_nodes) {
    if (auto added = addNodes(flags, environment); !added) return added;
  }
  if (flags.del_nodes) {
    if (auto deleted = deleteNodes(flags, environment); !deleted) return deleted;
  }
  if (flags.destroy) return procedures.destroy();
  // Reached after a successful add or delete without destroy, and also when no action flag is set,
  // which counts as success.
  return {};
}

}  // namespace mivra::cluster
