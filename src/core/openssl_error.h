// OpenSSL failures as error values.
#pragma once

#include <string_view>

#include "core/error.h"

namespace mivra::core {

// "<what>: <reason>" from the oldest entry of OpenSSL's error queue, which it empties.
Error OpensslError(std::string_view what);

}  // namespace mivra::core
