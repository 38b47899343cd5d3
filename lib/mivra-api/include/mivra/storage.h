// Storages of compute resources.
#pragma once

#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace mivra {

class Client;

// A storage as the API returns it.
struct Storage {
  std::int64_t Id = 0;
  std::string Path{};
};

// The "storages" endpoints.
class StorageService {
 public:
  explicit StorageService(Client& client) : client_(client) {}

  // Deletes the storage `id`.
  [[nodiscard]] core::Result<void> Delete(const core::Context& context, std::int64_t id) const;

 private:
  Client& client_;
};

}  // namespace mivra
