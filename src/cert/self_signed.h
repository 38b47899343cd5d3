// A self-signed certificate pair for the product word, used until a real certificate exists.
#pragma once

#include <string>

#include "core/error.h"

namespace mivra::cert {

// The host name the self-signed certificate is made for.
inline constexpr std::string_view kSelfSignedHost = "mivra";

// Makes a signing authority and a server certificate for "mivra" signed by it, valid from an hour ago for
// 365 days; saves both certificates (server first) to `cert_path` and the server's RSA key to `key_path`
// together, each with mode 0600.
core::Result<void> NewSelfSigned(const std::string& cert_path, const std::string& key_path);

}  // namespace mivra::cert
