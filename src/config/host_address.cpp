#include "config/host_address.h"

#include "core/logger.h"
#include "net/tls_trust.h"

namespace mivra::config {

std::string DialAddress(const core::Context& context, const std::string& host, const net::ResolverSources& sources) {
  if (net::IsIpAddress(host)) return host;
  auto addresses = net::DnsResolveRemote(context, host, sources);
  if (!addresses) {
    logger::Get().Debugf("failed to resolve %q: %s", host, addresses.error());
    return host;
  }
  return addresses->empty() ? host : addresses->front();
}

}  // namespace mivra::config
