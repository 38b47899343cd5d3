/*
 * Fills the function tables through which the cluster procedures reach this server's engine and
 * storage, so that a caller can replace single entries. Swarm::Local sets just the two stack
 * entries, as the others have defaults in the struct, while Storage::Built has to set every entry
 * because none has a default.
 */
#include "cluster/services.h"

#include "cluster/storage.h"
#include "cluster/virtual_ip.h"
#include "docker/stack.h"

namespace mivra::cluster {

Swarm Swarm::Local() {
  Swarm swarm;
  swarm.remove_stack = [](const std::string& name) { return docker::StackRemove(core::Local(), name); };
  swarm.deploy_stack = [](const std::string& name, const std::string& file) {
    return docker::StackDeploy(core::Local(), name, file);
  };
  return swarm;
}

Storage Storage::Built() {
  // The storage functions take a trailing StorageHost with a default value. A std::function cannot
  // apply default arguments, so lambdas make the calls, each with a fresh default host.
  return {.install = [](const core::Context& context) { return cluster::install(context); },
          .ceph_init_cluster = [](const std::string& ip) { return cephInitCluster(ip); },
          .ceph_init_storage = [](const std::string& ip, const std::string& name,
                                  const std::map<std::string, std::string>& storage,
                                  const Nodes& nodes) { return cephInitStorage(ip, name, storage, nodes); },
          .copy_ceph_dir = [](const Node& node) { return copyCephDir(node); },
          .copy_ceph_conf = [](const Node& node) { return copyCephConf(node); },
          .join_ceph = [](const Node& node) { return joinCeph(node); },
          .virtual_ip_set = [] { return virtualIPSet(); },
          .virtual_ip_service_create = [](const config::Config& config) { return virtualIPServiceCreate(config); }};
}

}  // namespace mivra::cluster
