// Applying an edited configuration file to the running installation.
#pragma once

#include <chrono>
#include <functional>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/exec.h"

namespace mivra::update {

// Gets a Let's Encrypt certificate for the configuration's hostname within the context.
using CertificateIssuer = std::function<core::Result<void>(const core::Context&, const config::Config&)>;
// How long Reconfigure tries to get a new certificate.
inline constexpr std::chrono::seconds kReconfigureIssueLimit{180};

// Applies the configuration file: removes the certificate's renewal marker so that the next check looks
// at the certificate itself, tries `issue` within `context` and kReconfigureIssueLimit (a failure keeps
// the certificate there is), renders the stack file again, then removes the stack and deploys it anew
// through `runner`. Images, versions and data stay.
core::Result<void> Reconfigure(const core::Context& context, const CertificateIssuer& issue,
                               core::CommandRunner& runner = core::Local());

}  // namespace mivra::update
