// The cluster's shared storage as initialisation and membership use it: software, Ceph cluster,
// file system and mounts, and a joining node's /etc/ceph.
#pragma once

#include <map>
#include <string>

#include "cluster/ceph_install.h"
#include "cluster/ceph_mount.h"
#include "cluster/ceph_orch.h"
#include "cluster/node.h"
#include "cluster/storage_host.h"
#include "core/error.h"

namespace mivra::cluster {

// Adds the nodes and their disks, creates the file system and its client, and mounts one subvolume per
// storage over its directory, carrying old content over except for ISO images and InfluxDB.
core::Result<void> cephInitStorage(const std::string& ip, const std::string& name,
                                   const std::map<std::string, std::string>& storage_directories, const Nodes& nodes,
                                   const StorageHost& host = {});
// Copies every file of this server's /etc/ceph to the node, keeping modes.
core::Result<void> copyCephDir(const Node& node, const StorageHost& host = {});
// Gives the node a ceph.conf that names this cluster and the node's own monitor.
core::Result<void> copyCephConf(const Node& node, const StorageHost& host = {});
// Adds the node as a Ceph host and its disks as OSDs.
core::Result<void> joinCeph(const Node& node, const StorageHost& host = {});

}  // namespace mivra::cluster
