// What the program reads back from Ceph's JSON answers; every other field is ignored.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace mivra::cluster {

// The cluster's health.
struct cephHealth {
  std::string status;  // "HEALTH_OK", "HEALTH_WARN", ...
};

// One metadata daemon of a file system.
struct cephStatusFS {
  std::string status;  // "up:active", ...
  std::string name;    // the daemon's name, which begins with its file system's name
};

// The file systems' metadata daemons.
struct cephFSMap {
  std::vector<cephStatusFS> by_rank;
};

// "ceph -f json -s".
struct cephStatus {
  std::string fsid;
  cephHealth health;
  cephFSMap fsmap;
};

// One entry of "ceph orch host ls -f json".
struct cephHost {
  std::string hostname;
  std::string addr;
};

// One entry of "ceph fs volume ls".
struct cephFSVolume {
  std::string name;
};

// A logical volume on a device, tagged with the Ceph cluster that owns it.
struct deviceLVS {
  std::string cluster_fsid;
};

// One block device of a host's inventory.
struct device {
  bool available = false;
  std::string path;
  std::vector<std::string> rejected_reasons;
  std::vector<deviceLVS> lvs;
};

// One host of "ceph orch device ls -f json --refresh".
struct deviceHost {
  std::string addr;
  std::string name;  // the host name
  std::vector<device> devices;
};

void from_json(const nlohmann::json& json, cephHealth& record);
void from_json(const nlohmann::json& json, cephStatusFS& record);
void from_json(const nlohmann::json& json, cephFSMap& record);
void from_json(const nlohmann::json& json, cephStatus& record);
void from_json(const nlohmann::json& json, cephHost& record);
void from_json(const nlohmann::json& json, cephFSVolume& record);
void from_json(const nlohmann::json& json, deviceLVS& record);
void from_json(const nlohmann::json& json, device& record);
void from_json(const nlohmann::json& json, deviceHost& record);

}  // namespace mivra::cluster
