#include "mivra/compute_resources.h"

#include "json_records.h"
#include "mivra/client.h"

namespace mivra {

void from_json(const nlohmann::json& json, ComputeResourceStatus& status) {
  detail::readField(json, "id", status.Id);
  detail::readField(json, "name", status.Name);
}

void from_json(const nlohmann::json& json, ComputeResource& resource) {
  detail::readField(json, "id", resource.Id);
  detail::readField(json, "name", resource.Name);
  detail::readField(json, "host", resource.Host);
  detail::readField(json, "status", resource.Status);
}

void from_json(const nlohmann::json& json, ComputeResourceInstallStep& step) {
  detail::readField(json, "id", step.Id);
  detail::readField(json, "compute_resource_id", step.ComputeResourceId);
  detail::readField(json, "title", step.Title);
  detail::readField(json, "status", step.Status);
  detail::readField(json, "status_text", step.StatusText);
  detail::readField(json, "progress", step.Progress);
}

void from_json(const nlohmann::json& json, ComputeResourceNetwork& network) {
  detail::readField(json, "id", network.Id);
  detail::readField(json, "name", network.Name);
  detail::readField(json, "addr_conf_type", network.AddrConfType);
  detail::readField(json, "ip_version", network.IpVersion);
  detail::readField(json, "ip", network.Ip);
  detail::readField(json, "mask", network.Mask);
  detail::readField(json, "mask_size", network.MaskSize);
}

void from_json(const nlohmann::json& json, Storage& storage) {
  detail::readField(json, "id", storage.Id);
  detail::readField(json, "path", storage.Path);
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
