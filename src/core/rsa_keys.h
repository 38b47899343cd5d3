// RSA key pairs saved as PEM files.
#pragma once

#include <string_view>

#include "core/error.h"

namespace mivra::core {

// Generates a 4096-bit RSA key and writes it, overwriting existing files, as a PKCS #1 "RSA PRIVATE
// KEY" PEM file (replaced whole, always mode 0600) and a PKIX "PUBLIC KEY" PEM file (created 0666
// before the mask). A symbolic link at either path is refused; a failure with the public key leaves
// the new private key written.
Result<void> NewRsaKeyPair(std::string_view private_key_path, std::string_view public_key_path);

}  // namespace mivra::core
