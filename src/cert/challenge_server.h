// Servers that answer ACME challenges on all interfaces while an issuance runs: HTTP-01
// (the key authorisation under /.well-known/acme-challenge/) and TLS-ALPN-01 (RFC 8737).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mivra::cert {

// Answers the challenges of one type; listens from the first Present until destroyed.
class ChallengeServer {
 public:
  virtual ~ChallengeServer() = default;

  // The challenge type answered: "http-01" or "tls-alpn-01".
  [[nodiscard]] virtual std::string_view Type() const = 0;
  // Starts answering the challenge `token` for `domain` with `key_authorization`.
  virtual core::Result<void> Present(const std::string& domain, const std::string& token,
                                     const std::string& key_authorization) = 0;
  // Stops answering that challenge.
  virtual void CleanUp(const std::string& domain, const std::string& token) = 0;
};

// The HTTP-01 answer server on `port`.
std::unique_ptr<ChallengeServer> NewHttp01Server(int port);
// The TLS-ALPN-01 answer server on `port`.
std::unique_ptr<ChallengeServer> NewTlsAlpn01Server(int port);

}  // namespace mivra::cert
