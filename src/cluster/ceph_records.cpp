/*
 * Fills the record structs from parsed JSON, one from_json overload for each type. The JSON
 * library finds these overloads by argument-dependent lookup, so they must stay in the namespace
 * of the records; moved elsewhere, get<cephStatus>() would no longer compile.
 */
#include "cluster/ceph_records.h"

#include <nlohmann/json.hpp>

#include "core/json_field.h"

namespace mivra::cluster {

using core::ReadField;

void from_json(const nlohmann::json& json, cephHealth& record) { ReadField(json, "status", record.status); }

void from_json(const nlohmann::json& json, cephStatusFS& record) {
  ReadField(json, "status", record.status);
  ReadField(json, "name", record.name);
}

void from_json(const nlohmann::json& json, cephFSMap& record) { ReadField(json, "by_rank", record.by_rank); }

// Run by the get call in cephGetStatus's decoding. Of the three fields, fsid tells own volumes
// from foreign ones, while health and fsmap feed the two status waits.
void from_json(const nlohmann::json& json, cephStatus& record) {
  ReadField(json, "fsid", record.fsid);
  ReadField(json, "health", record.health);
  ReadField(json, "fsmap", record.fsmap);
}

void from_json(const nlohmann::json& json, cephHost& record) {
  ReadField(json, "hostname", record.hostname);
  ReadField(json, "addr", record.addr);
}

void from_json(const nlohmann::json& json, cephFSVolume& record) { ReadField(json, "name", record.name); }

void from_json(const nlohmann::json& json, deviceLVS& record) { ReadField(json, "cluster_fsid", record.cluster_fsid); }

void from_json(const nlohmann::json& json, device& record) {
  ReadField(json, "available", record.available);
  ReadField(json, "path", record.path);
  ReadField(json, "rejected_reasons", record.rejected_reasons);
  ReadField(json, "lvs", record.lvs);
}

void from_json(const nlohmann::json& json, deviceHost& record) {
  ReadField(json, "addr", record.addr);
  ReadField(json, "name", record.name);
  ReadField(json, "devices", record.devices);
}

}  // namespace mivra::cluster
