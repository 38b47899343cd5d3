// Whether a certificate file should be replaced, with a marker file that spaces out attempts to once a day.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace mivra::cert {

// The marker beside `cert_path` whose modification time records the last decision to renew.
std::string RenewMarkerPath(const std::string& cert_path);

// The answer of IsNeedRenew: whether to renew, and what went wrong on the way (either may come alone).
struct RenewDecision {
  bool Renew = false;
  std::optional<core::Error> Err;
};

// Whether the certificate at `cert_path` should be renewed for `domain`: a missing certificate, a Let's
// Encrypt one without the domain, and a self-signed or Let's Encrypt one 10 days after its start of
// validity should; another issuer's never is, and nothing is while the marker is younger than a day.
RenewDecision IsNeedRenew(const std::string& cert_path, const std::string& domain);

}  // namespace mivra::cert
