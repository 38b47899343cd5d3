#include "mivra/compute_resources.h"

#include "json_records.h"
#include "mivra/client.h"

namespace mivra {

void from_json(const nlohmann::json& json, ComputeResourceStatus& status) {
  core::ReadField(json, "id", status.Id);
  core::ReadField(json, "name", status.Name);
}

void from_json(const nlohmann::json& json, ComputeResource& resource) {
  core::ReadField(json, "id", resource.Id);
  core::ReadField(json, "name", resource.Name);
  core::ReadField(json, "host", resource.Host);
  core::ReadField(json, "status", resource.Status);
}

void from_json(const nlohmann::json& json, ComputeResourceInstallStep& step) {
  core::ReadField(json, "id", step.Id);
  core::ReadField(json, "compute_resource_id", step.ComputeResourceId);
  core::ReadField(json, "title", step.Title);
  core::ReadField(json, "status", step.Status);
  core::ReadField(json, "status_text", step.StatusText);
  core::ReadField(json, "progress", step.Progress);
}

void from_json(const nlohmann::json& json, ComputeResourceNetwork& network) {
  core::ReadField(json, "id", network.Id);
  core::ReadField(json, "name", network.Name);
  core::ReadField(json, "addr_conf_type", network.AddrConfType);
  core::ReadField(json, "ip_version", network.IpVersion);
  core::ReadField(json, "ip", network.Ip);
  core::ReadField(json, "mask", network.Mask);
  core::ReadField(json, "mask_size", network.MaskSize);
}

void from_json(const nlohmann::json& json, Storage& storage) {
  core::ReadField(json, "id", storage.Id);
  core::ReadField(json, "path", storage.Path);
}

core::Result<ComputeResource> ComputeResourcesService::Create(const core::Context& context,
                                                              const ComputerResourceCreateRequest& request) const {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  detail::putUnlessEmpty(body, "name", request.Name);
  detail::putUnlessEmpty(body, "host", request.Host);
  detail::putUnlessEmpty(body, "login", request.Login);
  detail::putUnlessEmpty(body, "port", request.Port);
  detail::putUnlessEmpty(body, "type", request.Type);
  detail::putUnlessEmpty(body, "password", request.Password);
  detail::putUnlessEmpty(body, "key", request.Key);
  detail::putUnlessEmpty(body, "agent_port", request.AgentPort);
  detail::putUnlessEmpty(body, "ip_blocks", request.IpBlocks);
  detail::putUnlessEmpty(body, "locations", request.Locations);
  auto reply = client_.create(context, "compute_resources", body);
  if (!reply) return std::unexpected(reply.error());
  return detail::decodeData<ComputeResource>(*reply);
}

core::Result<ComputeResource> ComputeResourcesService::Get(const core::Context& context, std::int64_t id) const {
  auto reply = client_.get(context, core::Sprintf("compute_resources/%d", id));
  if (!reply) return std::unexpected(reply.error());
  return detail::decodeData<ComputeResource>(*reply);
}

core::Result<std::vector<ComputeResourceInstallStep>> ComputeResourcesService::InstallSteps(
    const core::Context& context, std::int64_t id) const {
  auto reply = client_.get(context, core::Sprintf("compute_resources/%d/install_steps", id));
  if (!reply) return std::unexpected(reply.error());
  return detail::decodeData<std::vector<ComputeResourceInstallStep>>(*reply);
}

core::Result<std::vector<ComputeResourceNetwork>> ComputeResourcesService::Networks(const core::Context& context,
                                                                                    std::int64_t id) const {
  auto reply = client_.get(context, core::Sprintf("compute_resources/%d/networks", id));
  if (!reply) return std::unexpected(reply.error());
  return detail::decodeData<std::vector<ComputeResourceNetwork>>(*reply);
}

core::Result<void> ComputeResourcesService::SetUpNetwork(const core::Context& context, std::int64_t id,
                                                         const std::string& network_id) const {
  const nlohmann::ordered_json body = {{"id", network_id}};
  auto reply =
      client_.expect(context, "POST", core::Sprintf("compute_resources/%d/setup_network", id), {&body, {}}, 200);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

core::Result<std::vector<Storage>> ComputeResourcesService::StorageList(const core::Context& context,
                                                                        std::int64_t id) const {
  auto reply = client_.get(context, core::Sprintf("compute_resources/%d/storages", id));
  if (!reply) return std::unexpected(reply.error());
  return detail::decodeData<std::vector<Storage>>(*reply);
}

core::Result<Storage> ComputeResourcesService::StorageCreate(const core::Context& context, std::int64_t id,
                                                             const ComputeResourceStorageCreateRequest& request) const {
  nlohmann::ordered_json body = {{"type_id", request.TypeId}, {"path", request.Path}};
  detail::putUnlessEmpty(body, "thin_pool", request.ThinPool);
  body["is_available_for_balancing"] = request.IsAvailableForBalancing;
  auto reply = client_.create(context, core::Sprintf("compute_resources/%d/storages", id), body);
  if (!reply) return std::unexpected(reply.error());
  return detail::decodeData<Storage>(*reply);
}

}  // namespace mivra
