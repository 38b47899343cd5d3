// Small file and descriptor helpers shared by the whole program.
#pragma once

#include <string_view>

#include "core/error.h"

namespace mivra::core {

// Writes all of `data` to `fd`, retrying short writes and interruptions.
Result<void> WriteAll(int fd, std::string_view data);

}  // namespace mivra::core
