// Whether a configuration can be installed: administrators, an operator's certificate pair, and
// a hostname by which other machines reach this very server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "host/systemd.h"
#include "net/dns.h"
#include "net/http_get.h"

namespace mivra::config {

// The whole body the hostname validation server answers with.
inline constexpr std::string_view kHostnameValidationToken = "hostname_valid";
// The port the hostname validation server listens on and the HTTP check asks.
inline constexpr std::uint16_t kHostnameValidationPort = 80;

// How the hostname is checked.
struct HostnameCheckOptions {
  std::uint16_t port = kHostnameValidationPort;  // port of the validation server and of the HTTP check
  net::RetryPolicy retry{};                      // retries of the HTTP check's request
  net::ResolverSources resolvers{std::string(net::kResolvConfPath),
                                 [] { return host::GetSystemdResolvers(); }};  // the host's resolvers
  net::DnsOptions dns{};                                                       // how each resolver is asked
};

// Runs every rule on a copy of `config`: one error per failed rule, in rule order; empty when all pass.
std::vector<core::Error> Validate(const core::Context& context, Config config,
                                  const HostnameCheckOptions& options = {});

// Whether `host` is publicly resolvable to this server, or is a usable IPv4 address.
core::Result<void> ValidateHostname(const core::Context& context, std::string_view host,
                                    const HostnameCheckOptions& options = {});

// Whether http://<address>[:port] answers with the validation token while this host serves it.
core::Result<bool> isHostnameAvailableByHTTP(const core::Context& context, std::string_view address,
                                             std::uint16_t port = kHostnameValidationPort, net::RetryPolicy retry = {});

// Serves `token` on every path of every address of the host at `port` until the context ends.
void startHostnameValidationServer(const core::Context& context, std::string_view token,
                                   std::uint16_t port = kHostnameValidationPort);

}  // namespace mivra::config
