// The address this server dials to reach its own control plane under the configured host name.
#pragma once

#include <string>

#include "core/context.h"
#include "net/dns.h"

namespace mivra::config {

// `host` itself when it is an address, else the first address the remote resolvers of `sources` give;
// the name itself when they give none (logged at debug level).
std::string DialAddress(const core::Context& context, const std::string& host, const net::ResolverSources& sources);

}  // namespace mivra::config
