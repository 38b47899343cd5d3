#include "mivra/ip_blocks.h"

#include "json_records.h"
#include "mivra/client.h"

namespace mivra {

void from_json(const nlohmann::json& json, IPBlock& block) {
  core::ReadField(json, "id", block.Id);
  core::ReadField(json, "name", block.Name);
}

core::Result<std::vector<IPBlock>> IPBlocksService::List(const core::Context& context) const {
  auto body = client_.list(context, "ip_blocks");
  if (!body) return std::unexpected(body.error());
  return detail::decodeData<std::vector<IPBlock>>(*body);
}

core::Result<IPBlock> IPBlocksService::Create(const core::Context& context, const IPBlockCreateRequest& request) const {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  detail::putUnlessEmpty(body, "compute_resources", request.ComputeResources);
  body["name"] = request.Name;
  body["type"] = request.Type;
  body["gateway"] = request.Gateway;
  body["ns_1"] = request.Ns1;
  body["ns_2"] = request.Ns2;
  body["netmask"] = request.Netmask;
  body["from"] = request.From;
  body["to"] = request.To;
  body["range"] = request.Range;
  body["subnet"] = request.Subnet;
  auto reply = client_.create(context, "ip_blocks", body);
  if (!reply) return std::unexpected(reply.error());
  return detail::decodeData<IPBlock>(*reply);
}

}  // namespace mivra
