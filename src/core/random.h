// Random texts from a cryptographically secure source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mivra::core {

// `length` characters, each drawn with equal chance from `alphabet` (1 to 64 characters); safe
// for concurrent use. Fails only when the alphabet is out of range or OpenSSL has no random bytes.
Result<std::string> randString(std::size_t length, std::string_view alphabet);

}  // namespace mivra::core
