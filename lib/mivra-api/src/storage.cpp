#include "mivra/storage.h"

#include "core/go_format.h"
#include "mivra/client.h"

namespace mivra {

core::Result<void> StorageService::Delete(const core::Context& context, std::int64_t id) const {
  return client_.remove(context, core::Sprintf("storages/%d", id));
}

}  // namespace mivra
