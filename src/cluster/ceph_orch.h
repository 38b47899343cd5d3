// The Ceph cluster driven through cephadm and ceph: bootstrap, hosts, OSDs, file systems and their waits.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "cluster/ceph_records.h"
#include "cluster/node.h"
#include "cluster/storage_host.h"
#include "core/error.h"

namespace mivra::cluster {

// Bootstraps a Ceph cluster with its monitor on `ip`, unless one already answers on this server.
core::Result<void> cephInitCluster(const std::string& ip, const StorageHost& host = {});
// Adds every node that the host inventory lacks; a known address or host name paired differently is refused.
core::Result<void> cephHostAdd(const Nodes& nodes, const StorageHost& host = {});
// Waits for the nodes' disks, turns the usable ones into OSDs and waits for HEALTH_OK.
core::Result<void> cephOSDAdd(const Nodes& nodes, const StorageHost& host = {});
// Host name to the node's disks that are not already OSDs of this cluster.
core::Result<std::map<std::string, std::vector<std::string>>> cephDevicesGetAvailable(const Nodes& nodes,
                                                                                      const StorageHost& host = {});
// Polls the host's inventory until every disk is listed; the host's device list.
core::Result<std::vector<device>> cephWaitDevice(std::chrono::milliseconds limit, const std::string& hostname,
                                                 const std::vector<std::string>& disks, const StorageHost& host = {});
// The host's device list, once the inventory names the host.
core::Result<std::vector<device>> cephGetDevices(const std::string& hostname, const StorageHost& host = {});
// Fails naming every requested disk that is not available, with Ceph's reasons.
core::Result<void> cephCheckHostDevices(const std::vector<device>& devices, const std::vector<std::string>& disks);
// Wipes the disk and adds it as an OSD of the host; an OSD already created is success.
core::Result<void> cephAddOSD(const std::string& hostname, const std::string& disk, const StorageHost& host = {});
// Creates the file system unless it exists, then waits until it is active.
core::Result<void> cephWaitFsCreate(std::chrono::milliseconds limit, const std::string& name,
                                    const StorageHost& host = {});
// "ceph -f json -s" decoded.
core::Result<cephStatus> cephGetStatus(const StorageHost& host = {});
// Polls the cluster's status until its health is `status`.
core::Result<void> cephWaitStatus(std::chrono::milliseconds limit, const std::string& status,
                                  const StorageHost& host = {});
// Polls the cluster's status until a metadata daemon of the file system has `status`.
core::Result<void> cephWaitFsStatus(std::chrono::milliseconds limit, const std::string& name, const std::string& status,
                                    const StorageHost& host = {});
// The ceph.conf text naming the cluster and its monitors, both messengers per monitor IP.
core::Result<std::string> cephGenerateConf(const std::string& fsid, const std::vector<std::string>& ips);

}  // namespace mivra::cluster
