// Issuing a certificate from an ACME service such as Let's Encrypt: the settings of one request,
// their check, and the issuance that writes the certificate and its key.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace mivra::cert {

// The settings of one certificate request.
struct AcmeClient {
  std::string Email;                 // the account's e-mail address
  std::string ServerURL;             // the ACME directory URL
  bool UseHttp01 = false;            // answer the HTTP-01 challenge
  bool UseTlsAlpn01 = false;         // answer the TLS-ALPN-01 challenge
  int PortForHttp01 = 0;             // local port of the HTTP-01 answer server
  int PortForTlsAlpn01 = 0;          // local port of the TLS-ALPN-01 answer server
  std::string OutCertPath;           // receives the certificate followed by its issuer chain
  std::string OutPrivPath;           // receives the certificate's private key
  std::vector<std::string> Domains;  // the names the certificate covers

  // The first missing or contradictory setting, or success.
  [[nodiscard]] core::Result<void> Validate() const;
  // Registers a new account, proves control of the domains, and saves the certificate and its key
  // together, each with mode 0600.
  [[nodiscard]] core::Result<void> IssueCertificate(const core::Context& context) const;
};

}  // namespace mivra::cert
