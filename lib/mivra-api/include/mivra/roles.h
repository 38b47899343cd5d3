// Roles of the control plane's users.
#pragma once

#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace mivra {

class Client;

// A role as the API lists it.
struct Role {
  std::int64_t Id = 0;
  std::string Name{};
  bool IsDefault = false;
  std::int64_t UsersCount = 0;
};

// The "roles" endpoints.
class RolesService {
 public:
  explicit RolesService(Client& client) : client_(client) {}

  // The first role of the first page named exactly `name`; "failed to get role by name %q: role not found" if none.
  [[nodiscard]] core::Result<Role> GetByName(const core::Context& context, const std::string& name) const;

 private:
  Client& client_;
};

}  // namespace mivra
