#include "mivra/users.h"

#include "json_records.h"
#include "mivra/client.h"

namespace mivra {

void from_json(const nlohmann::json& json, User& user) {
  core::ReadField(json, "id", user.Id);
  core::ReadField(json, "email", user.Email);
}

core::Result<std::vector<User>> UsersService::List(const core::Context& context, const FilterUsers& filter) const {
  std::map<std::string, std::string> parameters;
  if (!filter.Status.empty()) parameters["filter[status]"] = filter.Status;
  auto body = client_.list(context, "users", parameters);
  if (!body) return std::unexpected(body.error());
  return detail::decodeData<std::vector<User>>(*body);
}

core::Result<User> UsersService::Create(const core::Context& context, const UserCreateRequest& request) const {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  detail::putUnlessEmpty(body, "password", request.Password);
  detail::putUnlessEmpty(body, "email", request.Email);
  detail::putUnlessEmpty(body, "status", request.Status);
  detail::putUnlessEmpty(body, "language_id", request.LanguageId);
  detail::putUnlessEmpty(body, "roles", request.Roles);
  auto reply = client_.create(context, "users", body);
  if (!reply) return std::unexpected(reply.error());
  return detail::decodeData<User>(*reply);
}

core::Result<User> UsersService::Update(const core::Context& context, std::int64_t id,
                                        const UserUpdateRequest& request) const {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  detail::putUnlessEmpty(body, "password", request.Password);
  detail::putUnlessEmpty(body, "status", request.Status);
  detail::putUnlessEmpty(body, "language_id", request.LanguageId);
  detail::putUnlessEmpty(body, "roles", request.Roles);
  auto reply = client_.update(context, core::Sprintf("users/%d", id), body);
  if (!reply) return std::unexpected(reply.error());
  return detail::decodeData<User>(*reply);
}

}  // namespace mivra
