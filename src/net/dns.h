// Name resolution as the outside world sees it: DNS servers asked directly over the wire,
// the host's resolver configuration, and this server's outbound IPv4 address.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace mivra::net {

// The resolver configuration file of the host.
inline constexpr std::string_view kResolvConfPath = "/etc/resolv.conf";
// Longest time one DNS exchange may take: connecting, sending and receiving together.
inline constexpr std::chrono::seconds kExchangeTimeout{35};

// How a DNS server is asked.
struct DnsOptions {
  std::uint16_t port = 53;                               // port of every server asked
  std::chrono::milliseconds timeout = kExchangeTimeout;  // limit of one exchange
};

// The addresses on the DNS= lines of systemd-resolved's configuration.
using SystemdResolversFunc = std::function<core::Result<std::vector<std::string>>()>;

// Where the host's resolver configuration comes from.
struct ResolverSources {
  std::string resolv_conf = std::string(kResolvConfPath);  // resolv.conf to read
  SystemdResolversFunc systemd_resolvers;                  // host::GetSystemdResolvers; none when empty
};

// The local address the host would use to reach the public resolver; no packet is sent.
core::Result<std::string> OutboundIPv4();

// The IPv4 addresses of `host` from the first remote resolver that gives one.
core::Result<std::vector<std::string>> DnsResolveRemote(const core::Context& context, std::string_view host,
                                                        const ResolverSources& sources, const DnsOptions& options = {});

// LookupHostIpv4 with its error wrapped as "failed to resolve DNS for <host>: ...".
core::Result<std::vector<std::string>> DnsResolveServer(const core::Context& context, std::string_view server,
                                                        std::string_view host, const DnsOptions& options = {});

// The address of the A record that `server` gives first for `host`; any other first record is an error.
core::Result<std::vector<std::string>> LookupHostIpv4(const core::Context& context, std::string_view server,
                                                      std::string_view host, const DnsOptions& options = {});

// The alias target of `host` from the first server of `resolv_conf` that answers, without the final dot.
core::Result<std::string> LookupCNAME(const core::Context& context, std::string_view host,
                                      std::string_view resolv_conf = kResolvConfPath, const DnsOptions& options = {});

// The public resolver, then every configured resolver that is not a local stub.
std::vector<std::string> GetRemoteResolvers(const ResolverSources& sources);

// The resolvers of resolv.conf and systemd-resolved plus the local stubs, in no fixed order.
std::vector<std::string> GetAllResolvers(const ResolverSources& sources);

// The addresses of the plain "nameserver <address>" lines of `path`.
core::Result<std::set<std::string>> ParseResolveConf(std::string_view path);

}  // namespace mivra::net
