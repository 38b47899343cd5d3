#include "mivra/roles.h"

#include "json_records.h"
#include "mivra/client.h"

namespace mivra {

void from_json(const nlohmann::json& json, Role& role) {
  core::ReadField(json, "id", role.Id);
  core::ReadField(json, "name", role.Name);
  core::ReadField(json, "is_default", role.IsDefault);
  core::ReadField(json, "users_count", role.UsersCount);
}

core::Result<Role> RolesService::GetByName(const core::Context& context, const std::string& name) const {
  auto body = client_.list(context, "roles");
  if (!body) return std::unexpected(body.error());
  auto roles = detail::decodeData<std::vector<Role>>(*body);
  if (!roles) return std::unexpected(roles.error());
  for (const Role& role : *roles) {
    if (role.Name == name) return role;
  }
  return std::unexpected(core::Errorf("failed to get role by name %q: role not found", name));
}

}  // namespace mivra
