// The ACME account key: ECDSA on P-256, signing requests as flattened JSON Web Signatures with ES256.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cert/crypto.h"
#include "core/error.h"

namespace mivra::cert {

// An account key pair, made fresh for each request and never stored.
class AccountKey {
 public:
  // A new random key.
  static core::Result<AccountKey> Generate();

  // The public key as a JSON Web Key.
  [[nodiscard]] const nlohmann::json& Jwk() const { return jwk_; }
  // The base64url SHA-256 thumbprint of the public key (RFC 7638).
  [[nodiscard]] std::string Thumbprint() const;
  // The flattened JWS JSON text over `payload` whose protected header is `header` plus "alg":"ES256".
  [[nodiscard]] core::Result<std::string> Sign(nlohmann::json header, std::string_view payload) const;

 private:
  AccountKey(KeyPtr key, nlohmann::json jwk) : key_(std::move(key)), jwk_(std::move(jwk)) {}

  KeyPtr key_;
  nlohmann::json jwk_;
};

}  // namespace mivra::cert
