// The weekly renewal of the Let's Encrypt certificate: the nginx container, which carries this program,
// renews the certificate when due, and nginx is reloaded.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/settings.h"

namespace mivra::update {

// How long one renewal, the reload included, may take.
inline constexpr std::chrono::seconds kRenewLimit{600};
// The stack whose nginx container renews, whatever the configured stack name.
inline constexpr std::string_view kRenewalStack = "mivra";

// The command that renews the certificate inside the nginx container when it is due.
std::vector<std::string> RenewalCommand(const config::Config& conf);
// The command that reloads nginx.
std::vector<std::string> NginxReloadCommand();

// Calls RenewLetsEncrypt every `interval`, the first time one interval from now, until the context ends;
// a failure is logged.
void RenewCerts(const core::Context& context, std::chrono::milliseconds interval = settings::RenewInterval());
// Renews the certificate over the process-wide configuration within `limit`, then reloads nginx.
core::Result<void> RenewLetsEncrypt(const core::Context& context, std::chrono::milliseconds limit = kRenewLimit);
// Checks that `conf` names what the renewal needs and runs the renewal command once in the nginx
// container; its exit code and output are logged, not judged.
core::Result<void> IssueLetsEncryptCert(const core::Context& context, const config::Config& conf);

}  // namespace mivra::update
