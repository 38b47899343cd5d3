// Checking a private key before any traffic: the encodings the SSH library reads, without a pass phrase.
#pragma once

#include <string_view>

#include "core/error.h"

namespace mivra::ssh {

// Succeeds when `key` is an unencrypted private key in PEM or OpenSSH encoding.
core::Result<void> ParsePrivateKey(std::string_view key);

}  // namespace mivra::ssh
