/*
 * Turns the server it runs on into the first manager of a new swarm and Ceph cluster, then brings
 * the other nodes in. clusterInit checks its input, drives the steps in a fixed order and returns
 * at the first error; finished steps are not rolled back. One configuration, loaded after the
 * checks, is changed in memory and saved twice: before Ceph is bootstrapped, and after the storage
 * is ready but before a node joins. The code that joins a node loads the configuration again
 * instead of receiving this copy, so the second save has to come first.
 */
#include "cluster/init.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "cluster/firewall.h"
#include "cluster/membership.h"
#include "config/config_file.h"
#include "core/files.h"
#include "core/go_format.h"
#include "core/locale.h"
#include "core/logger.h"
#include "core/random.h"
#include "core/task_group.h"
#include "docker/stack_template.h"
#include "install/final_message.h"
#include "ssh/private_key.h"

namespace mivra::cluster {
namespace {

// How long installing the cluster's software on this server may take.
constexpr std::chrono::seconds kInstallTimeLimit{300};
// The letters a new storage name is drawn from, before it is turned to lower case.
constexpr std::string_view kStorageNameLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The checks made before anything changes: the installation, the arguments, the key and the node list.
core::Result<void> checkRequest(const std::string& listen_ip, const std::string& application_hostname,
                                const std::string& key_path, const Nodes& nodes, const Services& services) {
  if (!core::PathExists(services.installed_config)) {
    return std::unexpected(core::Errorf("config file not found by path %q. Maybe you need to make fresh installaion",
                                        services.installed_config));
  }
  if (listen_ip.empty()) return std::unexpected(core::Error("listen IP is empty or was not specified"));
  if (application_hostname.empty()) {
    return std::unexpected(core::Error("application hostname is empty or was not specified"));
  }
  if (key_path.empty()) return std::unexpected(core::Error("private key path is empty or was not specified"));
  if (!core::PathExists(key_path)) {
    return std::unexpected(core::Errorf("private key file path does not exists %q", key_path));
  }
  // Unlike the other checks this one changes something: the mode stays 0600 even if a later check
  // rejects the request. OpenSSH refuses private keys that other users can read.
  if (::chmod(key_path.c_str(), 0600) != 0) {
    return std::unexpected(core::Errorf("failed to set 0600 permissions on private key file path %q: %w", key_path,
                                        core::SystemError("chmod " + key_path, errno)));
  }
  auto key = core::ReadFile(key_path);
  if (!key) return std::unexpected(core::Errorf("failed to read private key file %q: %w", key_path, key.error()));
  // The parsed key is dropped; parsing here makes an unusable key fail before the stacks and the
  // old swarm are removed.
  if (auto parsed = ssh::ParsePrivateKey(*key); !parsed) {
    return std::unexpected(core::Errorf("failed to parse private key file %q: %w", key_path, parsed.error()));
  }
  // Swarm managers decide by majority, so an odd count is required: 3 nodes survive the loss of 1
  // and 5 the loss of 2, while 4 still survive only 1. Lists of 0, 1, 2 and 4 nodes are all
  // rejected here.
  if (nodes.size() < 3 || nodes.size() % 2 == 0) {
    return std::unexpected(core::Errorf("%d nodes provided, expected 3 or more odd number of nodes", nodes.size()));
  }
  // The comparison is by exact text, so the address must be spelled as in the node list.
  // otherNodes leaves this server out by the same comparison; without a match it would be prepared
  // and joined like a remote node.
  if (std::ranges::find(nodes, listen_ip, &Node::IP) == nodes.end()) {
    return std::unexpected(core::Errorf("failed to match %q with any of the nodes IP address", listen_ip));
  }
  return {};
}

// Removes the stacks that may run on this server's one-node swarm, so that it can be re-created.
core::Result<void> removeStacks(const config::Config& config, const Services& services) {
  if (!services.swarm.is_swarm_mode()) return {};
  // Stops at the first stack that cannot be removed, so clusterInit returns before it leaves the
  // swarm.
  for (const std::string& stack : {std::string("probe"), config.Docker.StackDryRunName, config.Docker.StackName}) {
    if (auto removed = services.swarm.remove_stack(stack); !removed) return removed;
  }
  return {};
}

// Opens the cluster's firewall zone on this server for its own address.
core::Result<void> openFirewall(const std::string& listen_ip, const Services& services) {
  // Only this server's address becomes a source here; prepare adds each other node's address to
  // the same zone.
  return configureFirewall(*services.runner, core::Context::Background(), {listen_ip}, services.firewalld);
}

// Writes the new swarm's manager token, the key path, the storage name (drawn once), the virtual IP,
// this server's address and the bare node list into the configuration's cluster section.
core::Result<void> recordCluster(config::Config& config, const std::string& listen_ip, const std::string& virtual_ip,
                                 const std::string& key_path, const Nodes& nodes, const Services& services) {
  // Join tokens belong to one swarm, so this has to run after the new swarm has been created.
  auto tokens = services.swarm.join_tokens();
  if (!tokens) return std::unexpected(tokens.error());
  config::ClusterConfig& section = config.Cluster;
  section.JoinTokenManager = tokens->Manager;
  section.PrivateKeyPath = key_path;
  // A name already in the configuration is kept, so a repeated initialisation goes on with the
  // same storage name. A new draw such as "QwErTyUi" is stored as "qwertyui".
  if (section.StorageName.empty()) {
    auto name = core::randString(8, kStorageNameLetters);
    if (!name) return std::unexpected(name.error());
    // The letter is taken as unsigned char because tolower is undefined for negative values.
    std::ranges::transform(*name, name->begin(), [](unsigned char letter) { return std::tolower(letter); });
    section.StorageName = std::move(*name);
  }
  section.VirtualIP = virtual_ip;
  section.RealIP = listen_ip;
  // Clearing first keeps the nodes of an earlier initialisation out of the list.
  section.Nodes.clear();
  for (const Node& node : nodes) section.Nodes.push_back({.IP = node.IP, .Hostname = "", .Disks = node.Disks});
  return {};
}

// The members other than this server, in the cluster's order.
Nodes otherNodes(const Cluster& cluster, const std::string& listen_ip) {
  Nodes others;
  std::ranges::copy_if(cluster.Nodes, std::back_inserter(others),
                       [&listen_ip](const Node& node) { return node.IP != listen_ip; });
  return others;
}

// Prepares every other node at once; the first failure names its node's IP.
core::Result<void> prepareOthers(const Cluster& cluster, const std::string& listen_ip, const Services& services) {
  // The tasks hold references to the elements of this vector, so it is declared before the task
  // group and left unchanged while they run.
  const Nodes others = otherNodes(cluster, listen_ip);
  core::TaskGroup tasks;
  for (const Node& node : others) {
    tasks.Go([&cluster, &node, &services]() -> core::Result<void> {
      if (auto prepared = prepare(cluster, node, services); !prepared) {
        return std::unexpected(core::Errorf("failed to prepare node %q: %w", node.IP, prepared.error()));
      }
      return {};
    });
  }
  return tasks.Wait();
}

// The cluster record in one log line, without the join token and the key.
std::string shown(const Cluster& cluster) {
  return core::Sprintf("{%s %s %s %s %s %s}", cluster.SwarmManagerIP, String(cluster.Nodes), cluster.PrivateKeyPath,
                       cluster.StorageName, cluster.VirtualIP, cluster.RealIP);
}

// Renders the stack file from the configuration and deploys it.
core::Result<void> deployStack(const config::Config& config, const Services& services) {
  const std::string& file = config.Docker.StackFilePath;
  // The values come from the configuration in memory, so the host name and replica counts must be
  // set in it before this call.
  if (auto generated = docker::GenerateStackFile(file, docker::BindConfigToStackValues(config)); !generated) {
    return std::unexpected(core::Errorf("failed to re-generate stack file: %w", generated.error()));
  }
  return services.swarm.deploy_stack(config.Docker.StackName, file);
}

// Writes the closing message on standard output, coloured on a terminal.
void printInitiated(const config::Config& config) {
  // getenv returns null when TERM is unset; an empty string is passed on instead, since a string
  // must not be built from null.
  const char* term = std::getenv("TERM");
  const std::string text = InitiatedMessage(config, install::ColoursWanted(STDOUT_FILENO, term != nullptr ? term : ""));
  // A failed write is only logged, because the stack is already deployed by then.
  if (auto written = core::WriteAll(STDOUT_FILENO, text); !written) {
    logger::Get().Errorf("failed to print the cluster's address: %s", written.error().Message());
  }
}

}  // namespace

std::string InitiatedMessage(const config::Config& config, bool colours) {
  using install::Colour;
  const install::Painter paint(colours);
  const locale::Printer printer = locale::Get();
  return "\n\n\n" + paint(Colour::Green, printer.Sprintf("The cluster has been initiated successfully")) + "\n\n\n" +
         paint(Colour::Green, printer.Sprintf("URL:")) + " " + paint(Colour::White, config.GetUrlUiAdminArea()) + "\n";
}

core::Result<void> clusterInit(const std::string& listen_ip, const std::string& virtual_ip,
                               const std::string& application_hostname, const std::string& key_path, const Nodes& nodes,
                               const Services& services) {
  if (auto checked = checkRequest(listen_ip, application_hostname, key_path, nodes, services); !checked) {
    return checked;
  }
  auto loaded = services.load_config();
  if (!loaded) return std::unexpected(loaded.error());
  // Refers to the loaded object, so the changes made below all reach the copy that both saves
  // write.
  config::Config& config = *loaded;
  // Runs while the old stacks are still in place: a failed or timed-out installation returns
  // before they are removed.
  if (auto installed = services.storage.install(core::Context::Background().WithTimeout(kInstallTimeLimit));
      !installed) {
    return installed;
  }
  // Must come before leaving the swarm, since removeStacks does nothing once swarm mode is off.
  if (auto removed = removeStacks(config, services); !removed) return removed;
  if (auto opened = openFirewall(listen_ip, services); !opened) {
    return std::unexpected(core::Errorf("failed to configure firewall: %w", opened.error()));
  }
  // Docker refuses to initialise a swarm on a node that is still part of one, so the old swarm is
  // left first.
  if (auto left = services.swarm.leave(); !left) return left;
  if (auto started = services.swarm.init(listen_ip); !started) return started;
  if (auto recorded = recordCluster(config, listen_ip, virtual_ip, key_path, nodes, services); !recorded) {
    return recorded;
  }
  // Built after recordCluster, so that it starts from the new token, key path and storage name.
  auto cluster = NewCluster(config.Cluster, services.connector);
  if (!cluster) return std::unexpected(cluster.error());
  if (auto saved = config::SaveConfig(config); !saved) return saved;
  // joinSteps takes the target of "docker swarm join" from this field, so it must be set before
  // the nodes join.
  cluster->SwarmManagerIP = listen_ip;
  logger::Get().Infof("%s", shown(*cluster));
  // Has to precede prepareOthers, because prepare copies the Ceph directory to each node and reads
  // ceph.pub there.
  if (auto bootstrapped = services.storage.ceph_init_cluster(listen_ip); !bootstrapped) {
    return std::unexpected(core::Errorf("failed to init CEPH cluster: %w", bootstrapped.error()));
  }
  // The storage set up next is given all the cluster's nodes, so the others must be ready before
  // it.
  if (auto prepared = prepareOthers(*cluster, listen_ip, services); !prepared) return prepared;
  if (auto stored = services.storage.ceph_init_storage(listen_ip, config.Cluster.StorageName,
                                                       config.GetMapStorageToDirectory(), cluster->Nodes);
      !stored) {
    return std::unexpected(core::Errorf("failed to init CEPH storage: %w", stored.error()));
  }
  config.App.Host = application_hostname;
  // Replaces the whole section, which is why the virtual IP and this server's address are assigned
  // again afterwards.
  config.Cluster = Config(*cluster);
  config.Cluster.VirtualIP = virtual_ip;
  config.Cluster.RealIP = listen_ip;
  // With three nodes the API and nginx services each get 3 replicas.
  const auto replicas = static_cast<std::int64_t>(cluster->Nodes.size());
  config.Docker.StackServiceApiDeployReplicas = replicas;
  config.Docker.StackServiceNginxDeployReplicas = replicas;
  // copyConfig loads the configuration anew for each node; without this save the nodes would
  // receive the old host name and replica counts.
  if (auto saved = config::SaveConfig(config); !saved) return saved;
  if (auto set = services.storage.virtual_ip_set(); !set) return set;
  if (auto created = services.storage.virtual_ip_service_create(config); !created) return created;
  if (auto opened = openFirewall(listen_ip, services); !opened) {
    return std::unexpected(core::Errorf("failed to re-apply firewall rules: %w", opened.error()));
  }
  // Nodes join one after another, unlike the parallel preparation, and a failure leaves those
  // already joined in the swarm. The loop runs over a copy, so join may append to the cluster's
  // own list.
  for (const Node& node : otherNodes(*cluster, listen_ip)) {
    if (auto joined = join(*cluster, node, services); !joined) {
      return std::unexpected(core::Errorf("failed to join node %q: %w", node.IP, joined.error()));
    }
  }
  // Deployed last, so that the swarm can spread the replicas over all the joined nodes.
  if (auto deployed = deployStack(config, services); !deployed) return deployed;
  printInitiated(config);
  return {};
}

}  // namespace mivra::cluster
