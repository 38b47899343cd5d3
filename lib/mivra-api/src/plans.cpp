#include "mivra/plans.h"

#include "json_records.h"
#include "mivra/client.h"

namespace mivra {
namespace {

nlohmann::ordered_json limit(const PlanLimit& value) {
  return {{"is_enabled", value.IsEnabled}, {"limit", value.Limit}};
}

}  // namespace

void from_json(const nlohmann::json& json, Plan& plan) {
  core::ReadField(json, "id", plan.Id);
  core::ReadField(json, "name", plan.Name);
}

core::Result<std::vector<Plan>> PlansService::List(const core::Context& context) const {
  auto body = client_.list(context, "plans");
  if (!body) return std::unexpected(body.error());
  return detail::decodeData<std::vector<Plan>>(*body);
}

core::Result<Plan> PlansService::Create(const core::Context& context, const PlanCreateRequest& request) const {
  const nlohmann::ordered_json body = {
      {"name", request.Name},
      {"params", {{"disk", request.Params.Disk}, {"ram", request.Params.Ram}, {"vcpu", request.Params.Vcpu}}},
      {"storage_type", request.StorageType},
      {"image_format", request.ImageFormat},
      {"limits", {{"total_bytes", limit(request.Limits.TotalBytes)}, {"total_iops", limit(request.Limits.TotalIops)}}},
      {"tokens_per_hour", detail::number(request.TokensPerHour)},
      {"tokens_per_month", detail::number(request.TokensPerMonth)},
      {"position", detail::number(request.Position)},
      {"is_visible", request.IsVisible},
      {"is_default", request.IsDefault},
      {"is_snapshots_enabled", request.IsSnapshotsEnabled},
      {"is_backup_available", request.IsBackupAvailable},
      {"backup_price", detail::number(request.BackupPrice)},
  };
  auto reply = client_.create(context, "plans", body);
  if (!reply) return std::unexpected(reply.error());
  return detail::decodeData<Plan>(*reply);
}

}  // namespace mivra
