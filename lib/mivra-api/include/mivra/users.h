// The control plane's users.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace mivra {

class Client;

// A user as the API returns it.
struct User {
  std::int64_t Id = 0;
  std::string Email{};
};

// Which users a listing returns; empty fields do not filter.
struct FilterUsers {
  std::string Status{};  // "filter[status]"
};

// A new user; empty fields are left out.
struct UserCreateRequest {
  std::string Password{};
  std::string Email{};
  std::string Status{};
  std::int64_t LanguageId = 0;
  std::vector<std::int64_t> Roles{};  // role ids
};

// Changes to a user; empty fields are left out and keep their values.
struct UserUpdateRequest {
  std::string Password{};
  std::string Status{};
  std::int64_t LanguageId = 0;
  std::vector<std::int64_t> Roles{};  // role ids
};

// The "users" endpoints.
class UsersService {
 public:
  explicit UsersService(Client& client) : client_(client) {}

  // The first page of users matching `filter`.
  [[nodiscard]] core::Result<std::vector<User>> List(const core::Context& context, const FilterUsers& filter) const;
  // Creates a user.
  [[nodiscard]] core::Result<User> Create(const core::Context& context, const UserCreateRequest& request) const;
  // Changes the user `id`.
  [[nodiscard]] core::Result<User> Update(const core::Context& context, std::int64_t id,
                                          const UserUpdateRequest& request) const;

 private:
  Client& client_;
};

}  // namespace mivra
