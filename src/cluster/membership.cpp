/*
 * Brings nodes into the cluster and takes them out, by running commands on them over SSH and by
 * changing the swarm from this server. prepare gives a node the key, the installer, a container
 * engine and its firewall rules; join then gives it the configuration, the Ceph files, the mount
 * and the virtual IP, and its swarm membership last. Much of the work on a node is done by a copy
 * of this program started there, so the flag names in the command strings must match the cluster
 * sub-command's flags. Add runs both phases for several nodes. Delete stops at its first error,
 * while destroyCluster collects errors and carries on.
 */
#include "cluster/membership.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>

#include "cluster/firewall.h"
#include "config/config_file.h"
#include "core/file_tree.h"
#include "core/files.h"
#include "core/go_format.h"
#include "core/logger.h"
#include "core/task_group.h"

namespace mivra::cluster {
namespace {

// Where the program is copied on every member to open its firewall, on this server and on the member.
std::string memberInstaller(const Services& services) { return services.temp_dir + "/installer2"; }

// Runs `command` on the node; a failure becomes `format` with the node's IP and the cause.
core::Result<void> runOn(const Node& node, const std::string& command, std::string_view format) {
  // `format` must take exactly two arguments in this order, the IP and then the cause, as in
  // "failed to purge %q: %w".
  if (auto ran = node.Exec(command); !ran) return std::unexpected(core::Errorf(format, node.IP, ran.error()));
  return {};
}

// Makes the node leave its swarm; a node in no swarm has nothing to leave.
core::Result<void> leaveSwarm(const Node& node) {
  // Docker lets a manager leave only with --force. It also reports a node outside any swarm as a
  // failure, and that case is told apart only by the message text, so the searched words must
  // match Docker's.
  auto left = node.Exec("docker swarm leave --force");
  if (!left && left.error().Message().find("not part of a swarm") == std::string::npos) {
    return std::unexpected(core::Errorf("failed to leave swarm on %q: %w", node.IP, left.error()));
  }
  return {};
}

// Gives a node without a container engine a full single-server installation, then removes it again,
// so that the engine and the host's prerequisites stay.
core::Result<void> installEngine(const Cluster& cluster, const Node& node) {
  const std::string installer(kNodeInstaller);
  const std::string example = "/root/config.yml";
  if (auto made = runOn(node, core::Sprintf("%s -make-example-config %s", installer, example),
                        "failed to create config on %q: %w");
      !made) {
    return made;
  }
  // The check runs on the node itself with the key prepare has already copied there, so a
  // connection problem shows up before the long installation starts.
  if (auto checked = runOn(node,
                           core::Sprintf("%s cluster -%s -%s %s -%s %s", installer, "check-nodes", "nodes",
                                         String(cluster.Nodes), "private-key", kNodeClusterKey),
                           "failed to check connection from %q: %w");
      !checked) {
    return checked;
  }
  if (auto installed = runOn(node,
                             core::Sprintf("%s -accept-eula -install-by %s -format json -quiet -update-installer=false",
                                           installer, example),
                             "failed to install on %q: %w");
      !installed) {
    return installed;
  }
  return runOn(node, core::Sprintf("%s -purge", installer), "failed to purge %q: %w");
}

// The steps of join; the caller cleans up after a failure.
core::Result<void> joinSteps(const Cluster& cluster, const Node& node, const Services& services) {
  const std::string installer(kNodeInstaller);
  // The configuration goes first because later commands, such as the one for the virtual IP, run
  // on the node and work from its installed configuration.
  if (auto copied = copyConfig(cluster, node, services); !copied) return copied;
  if (auto copied = services.storage.copy_ceph_dir(node); !copied) return copied;
  if (auto copied = services.storage.copy_ceph_conf(node); !copied) return copied;
  const std::string mount = core::Sprintf("%s cluster -%s -%s %s -%s %s", installer, "mount-storage",
                                          "mount-storage-name", cluster.StorageName, "mount-storage-ip", node.IP);
  if (auto mounted = node.Exec(mount); !mounted) {
    return std::unexpected(core::Errorf("failed to mount %q on %q: %w", cluster.StorageName, node.IP, mounted.error()));
  }
  if (auto set = runOn(node, core::Sprintf("%s cluster -%s", installer, "virtual-ip-set"),
                       "failed to set virtual IP on %q: %w");
      !set) {
    return set;
  }
  // The virtual IP is the same for every node, while the real IP is the node's own.
  if (auto configured = runOn(node,
                              core::Sprintf("%s cluster -%s %s -%s %s", installer, "virtual-ip-configure",
                                            cluster.VirtualIP, "virtual-ip-configure-real-ip", node.IP),
                              "failed to configure virtual IP on %q: %w");
      !configured) {
    return configured;
  }
  // This is the configuration loaded on this server, but its directory is used as a path on the
  // node; that fits because copyConfig has sent the node the same value.
  auto config = services.load_config();
  if (!config) return std::unexpected(config.error());
  const std::string& bin_dir = config->App.BinDir;
  if (auto made = node.Exec(core::Sprintf("mkdir -p %s", bin_dir)); !made) {
    return std::unexpected(core::Errorf("failed to create %q on %q: %w", bin_dir, node.IP, made.error()));
  }
  const std::string kept = (std::filesystem::path(bin_dir) / "installer").string();
  if (auto copied = runOn(node, core::Sprintf("cp %s %s", installer, kept), "failed to copy instaler on %q: %w");
      !copied) {
    return copied;
  }
  core::TaskGroup members;
  const std::string member_installer = memberInstaller(services);
  // Each member in the list gets a fresh copy of the program and applies the firewall rules for
  // the whole node list, so that the older members admit the new one.
  for (const Node& member : cluster.Nodes) {
    members.Go([&cluster, &services, &member, &member_installer]() -> core::Result<void> {
      if (auto copied = copyInstaller(cluster, member, member_installer, services); !copied) {
        return std::unexpected(core::Errorf("failed to copy installer from %q: %w", member_installer, copied.error()));
      }
      return runOn(member,
                   core::Sprintf("%s cluster -%s -%s %s", member_installer, "configure-firewall", "nodes",
                                 String(cluster.Nodes)),
                   "failed to configure firewall on %q: %w");
    });
  }
  // Must finish before the swarm join, which needs the manager's port to be open to the node.
  if (auto updated = members.Wait(); !updated) return updated;
  // Joining is the last step because the swarm may place tasks on a node as soon as it is a
  // member, and those need the storage and configuration in place. The manager token makes the
  // node a manager, not a worker.
  return runOn(
      node,
      core::Sprintf("docker swarm join --token %s %s:%s", cluster.JoinTokenManager, cluster.SwarmManagerIP, "2377"),
      "failed joining to swarm on %q: %w");
}

// Runs `step` on every node at once; the first failure, as `format` with the node's text form.
core::Result<void> onEveryNode(const Nodes& nodes, std::string_view format,
                               const std::function<core::Result<void>(const Node&)>& step) {
  core::TaskGroup tasks;
  for (const Node& node : nodes) {
    // The tasks refer to the caller's nodes and step, and `format` is only a view, so all three
    // must outlive Wait.
    tasks.Go([&node, &step, format]() -> core::Result<void> {
      if (auto done = step(node); !done) return std::unexpected(core::Errorf(format, String(node), done.error()));
      return {};
    });
  }
  return tasks.Wait();
}

}  // namespace

core::Result<void> prepare(const Cluster& cluster, const Node& node, const Services& services) {
  auto& log = logger::Get();
  const std::string installer(kNodeInstaller);
  if (auto copied = services.storage.copy_ceph_dir(node); !copied) return copied;
  log.Infof("[%s] add CEPH pub key", node.IP);
  // The key lets Ceph log in to the node as root over SSH. The file is read on the node, so the
  // Ceph directory must be copied first. Since the key is appended, preparing a node twice adds a
  // second identical line.
  if (auto added =
          runOn(node, "cat /etc/ceph/ceph.pub >> /root/.ssh/authorized_keys", "failed to add CEPH pub key on %q: %w");
      !added) {
    return added;
  }
  log.Infof("[%s] added CEPH pub key", node.IP);
  const std::string zone(kFirewallZone);
  // Changes the firewall of this server, not of the node. The zone must already exist here;
  // clusterInit creates it before it prepares any node.
  if (auto added = host::firewalld::AddSourceToZone(*services.runner, core::Context::Background(), zone, {node.IP},
                                                    services.firewalld);
      !added) {
    return std::unexpected(core::Errorf("failed to add host %q to zone %q: %w", node.IP, zone, added.error()));
  }
  log.Infof("[%s] start copy private key", node.IP);
  // installEngine passes this path on the node to the connection check, so the key has to arrive
  // before that.
  if (auto copied = node.CopyFile(cluster.PrivateKeyPath, std::string(kNodeClusterKey), "0600"); !copied) {
    return std::unexpected(
        core::Errorf("failed to copy file %q to node %q: %w", kNodeClusterKey, node.IP, copied.error()));
  }
  log.Infof("[%s] key copied", node.IP);
  if (auto copied = copyInstaller(cluster, node, installer, services); !copied) return copied;
  // Purging comes before the engine probe, so the probe judges the node as the purge leaves it.
  if (auto purged = runOn(node, core::Sprintf("%s -purge", installer), "failed to purge %q: %w"); !purged) {
    return purged;
  }
  // The command fails both when Docker is missing and when its daemon does not answer; either case
  // leads to the full installation.
  if (!node.Exec("docker info")) {
    if (auto installed = installEngine(cluster, node); !installed) return installed;
  }
  // A node can be in only one swarm, so a leftover membership would make the later join fail.
  if (auto left = leaveSwarm(node); !left) return left;
  if (auto installed = runOn(node, core::Sprintf("%s cluster -%s", installer, "install"),
                             "failed to install dependencies on %q: %w");
      !installed) {
    return installed;
  }
  return runOn(node,
               core::Sprintf("%s cluster -%s -%s %s", installer, "configure-firewall", "nodes", String(cluster.Nodes)),
               "failed to configure firewall on %q: %w");
}

core::Result<void> copyInstaller(const Cluster&, const Node& node, const std::string& remote_path,
                                 const Services& services) {
  auto& log = logger::Get();
  log.Infof("[%s] start copy installer", node.IP);
  auto running = services.executable();
  if (!running) return std::unexpected(core::Errorf("failed to get path of current installer: %w", running.error()));
  // mkdtemp overwrites the six X in place, so it needs a writable string: "/tmp/installerXXXXXX"
  // may become "/tmp/installerAb3dE9". A directory per call keeps parallel copies to several nodes
  // from sharing one local file.
  std::string directory = services.temp_dir + "/installerXXXXXX";
  if (::mkdtemp(directory.data()) == nullptr) return std::unexpected(core::SystemError("mkdir " + directory, errno));
  const std::string local = directory + "/installer";
  if (auto copied = core::Copy(*running, local); !copied) return copied;
  (void)node.Exec("pkill -9 " + remote_path);
  // Linux refuses to write to a program file that is being executed, hence the kill just before.
  // Its result is dropped because pkill also reports failure when no process matched.
  if (auto copied = node.CopyFile(local, remote_path, "0755"); !copied) {
    return std::unexpected(core::Errorf("failed to copy installer file %q to node %s:%s: %w", local, node.IP,
                                        remote_path, copied.error()));
  }
  log.Infof("[%s] installer copied", node.IP);
  // Blocks the caller after each copy, so the new program is started only once the pause is over.
  core::Context::Background().SleepFor(services.pause_after_copy);
  return {};
}

core::Result<void> copyConfig(const Cluster&, const Node& node, const Services& services) {
  auto& log = logger::Get();
  auto config = services.load_config();
  if (!config) return std::unexpected(config.error());
  // Changes only the loaded copy: the node receives its own address, while this server's
  // configuration keeps the one it has.
  config->Cluster.RealIP = node.IP;
  // The file name is the same for every node, so calls must not overlap, or one node could receive
  // another's address. clusterInit and Add keep to this by joining nodes one at a time.
  const std::string temporary = services.temp_dir + "/config.yml";
  if (auto saved = core::WriteFileAtomic(temporary, 0640, config::EncodeConfig(*config), core::ModeRule::Always);
      !saved) {
    return std::unexpected(core::Errorf("failed to create temporary config file: %w", saved.error()));
  }
  const std::string& directory = config->App.ConfigDir;
  log.Infof("[%s] start creating %s", node.IP, directory);
  if (auto made = node.Exec("mkdir -p " + directory); !made) {
    return std::unexpected(
        core::Errorf("failed to create directory %q on node %q: %w", directory, node.IP, made.error()));
  }
  log.Infof("[%s] created %s", node.IP, directory);
  log.Infof("[%s] start copy %s", node.IP, temporary);
  if (auto copied = node.CopyFile(temporary, config->App.ConfigFile, "0640"); !copied) {
    return std::unexpected(core::Errorf("failed to copy file %q to node %q: %w", temporary, node.IP, copied.error()));
  }
  log.Infof("[%s] copied %s", node.IP, temporary);
  return {};
}

core::Result<void> deleteConfig(const Cluster&, const Node& node, const Services& services) {
  auto& log = logger::Get();
  auto config = services.load_config();
  if (!config) return std::unexpected(config.error());
  const std::string& directory = config->App.ConfigDir;
  log.Infof("[%s] start deleting %s", node.IP, directory);
  // The path comes from this server's configuration, as in copyConfig. "rm -rf" succeeds on a
  // missing directory, so a second call for the same node, as Add makes after a failed join, does
  // no harm.
  if (auto removed = node.Exec("rm -rf " + directory); !removed) {
    return std::unexpected(
        core::Errorf("failed to delete directory %q on node %q: %w", directory, node.IP, removed.error()));
  }
  log.Infof("[%s] deleted %s", node.IP, directory);
  return {};
}

core::Result<void> join(Cluster& cluster, const Node& node, const Services& services) {
  // After a failure only the configuration directory is removed from the node; a mount or virtual
  // IP already set up stays. The result of the removal is dropped so that the caller sees the
  // error of the join itself.
  if (auto joined = joinSteps(cluster, node, services); !joined) {
    (void)deleteConfig(cluster, node, services);
    return joined;
  }
  // Nodes are matched by IP, so one already listed, as in clusterInit, is not added twice.
  // Appending can move the list's storage, so callers must not keep references into it across this
  // call.
  if (std::ranges::find(cluster.Nodes, node.IP, &Node::IP) == cluster.Nodes.end()) cluster.Nodes.push_back(node);
  return {};
}

core::Result<void> Add(Cluster& cluster, const Nodes& new_nodes, const Services& services) {
  if (cluster.Nodes.empty()) {
    return std::unexpected(
        core::Errorf("failed to join %q: there is no other nodes in cluster to join", Strings(new_nodes)));
  }
  if (cluster.Nodes.front().IP.empty()) {
    return std::unexpected(core::Errorf("failed to join %q: one of cluster nodes host is empty", Strings(new_nodes)));
  }
  if (auto prepared = onEveryNode(new_nodes, "failed to prepare node %q: %w",
                                  [&](const Node& node) { return prepare(cluster, node, services); });
      !prepared) {
    return prepared;
  }
  // Starts only when every new node is prepared, and comes before join, which mounts the Ceph
  // storage on the node.
  if (auto joined = onEveryNode(new_nodes, "failed to join CEPH %q: %w",
                                [&](const Node& node) { return services.storage.join_ceph(node); });
      !joined) {
    return joined;
  }
  // One node at a time, since join may change the cluster's list and copyConfig reuses one
  // temporary file.
  for (const Node& node : new_nodes) {
    if (auto joined = join(cluster, node, services); !joined) {
      // One failure removes the configuration from all the new nodes, including those that joined
      // earlier in this call; their swarm membership is not undone.
      for (const Node& added : new_nodes) (void)deleteConfig(cluster, added, services);
      return std::unexpected(core::Errorf("failed to join node %q: %w", String(node), joined.error()));
    }
  }
  return {};
}

core::Result<void> Delete(const Cluster& cluster, const Node& node, const Services& services) {
  auto swarm_nodes = services.swarm.nodes();
  if (!swarm_nodes) return std::unexpected(core::Errorf("failed get swarm nodes: %w", swarm_nodes.error()));
  for (const docker::SwarmNode& swarm_node : *swarm_nodes) {
    // Every swarm entry with this address is removed, so stale duplicates go too. Finding none is
    // not an error.
    if (swarm_node.Status.Addr != node.IP) continue;
    if (auto removed = services.swarm.remove_node(swarm_node, true); !removed) {
      return std::unexpected(core::Errorf("failed to remove node %q from swarm: %w", node.IP, removed.error()));
    }
  }
  const std::string address = node.IP + ":22";
  // The swarm entry is already gone at this point, so an unreachable node yields an error here
  // although the swarm no longer lists it.
  auto shell = services.connector.dial(address, cluster.privateKey);
  if (!shell) return std::unexpected(core::Errorf("failed to connect to %q: %w", address, shell.error()));
  Node leaving = UnconnectedNode(node.IP);
  leaving.sshClient = std::move(*shell);
  // A node that is in no swarm counts as success, so a repeated removal does not fail at this
  // step.
  return leaveSwarm(leaving);
}

void destroyCluster(const Services& services) {
  std::vector<core::Error> troubles;
  auto swarm_nodes = services.swarm.nodes();
  if (!swarm_nodes) troubles.push_back(core::Errorf("failed to get swarm nodes: %w", swarm_nodes.error()));
  // If listing the nodes failed, the loop runs over an empty list and this server still tries to
  // leave.
  for (const docker::SwarmNode& swarm_node : swarm_nodes.value_or(std::vector<docker::SwarmNode>{})) {
    if (auto removed = services.swarm.remove_node(swarm_node, true); !removed) troubles.push_back(removed.error());
  }
  // Comes after the removals, because only a manager that is still in the swarm can remove other
  // nodes.
  if (auto left = services.swarm.leave(); !left) {
    troubles.push_back(core::Errorf("failed to leave swarm: %w", left.error()));
  }
  for (const core::Error& trouble : troubles) logger::Get().Warnf("%s", trouble.Message());
}

}  // namespace mivra::cluster
