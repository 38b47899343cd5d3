/*
 * Changes firewalld's rules by running firewall-cmd, one process per command. A public operation
 * builds the argument lists, scoped adds --permanent where wanted, exec runs the command if
 * firewalld is installed and active, and checked turns the outcome into a result. Ports, sources,
 * services and interfaces are changed twice, because a running change is lost at the next reload
 * and a permanent one does not touch the running firewall. No state is kept between calls, so exec
 * repeats its checks before each command. Loops stop at the first failure and leave earlier
 * changes in place.
 */
#include "host/firewalld.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>
#include <memory>

#include "core/logger.h"
#include "net/host_lookup.h"

namespace mivra::host::firewalld {
namespace {

// What firewall-cmd gave back: its output, exit status and error.
using Outcome = core::RunOutcome;

// Runs firewall-cmd with `args` when firewalld is installed and active; otherwise an empty success.
Outcome exec(core::CommandRunner& runner, const core::Context& context, const FirewalldHost& firewalld,
             std::vector<std::string> args) {
  // Status 0 without an error passes through checked as success, so the operations need no branch
  // of their own for a host without firewalld.
  const Outcome nothing{"", 0, std::nullopt};
  // The file test comes first, so a host without the program never has to ask the service manager.
  if (!IsInstalled(firewalld)) return nothing;
  auto active = IsActive(context, firewalld);
  // An unknown state is logged and treated as inactive. GetUnitStatus also fails when the unit is
  // not listed, so that case ends here and not at the inactive check below.
  if (!active) {
    logger::Get().Errorf("failed to check %q is active", kUnit);
    return nothing;
  }
  if (!*active) return nothing;
  // The limit applies to one command, not to the whole operation: opening two ports takes four
  // commands and so may last up to four times as long.
  return runner.ExecCode(context.WithTimeout(kCommandTimeLimit), core::Command{"firewall-cmd", std::move(args)});
}

// The outcome as a result, a failure with one of the `tolerated` exit statuses counting as success.
core::Result<void> checked(const Outcome& outcome, std::initializer_list<int> tolerated = {}) {
  // The status matters only when there is an error. With {kZoneConflict}, an error with status 18
  // becomes success, while one with status 1 is still returned.
  if (!outcome.error || std::ranges::find(tolerated, outcome.status) != tolerated.end()) return {};
  return std::unexpected(*outcome.error);
}

// "--permanent" when the change goes to the permanent configuration, followed by `args`.
std::vector<std::string> scoped(bool permanent, std::vector<std::string> args) {
  // The list is taken by value, so the caller's copy is untouched: {"--zone=public", ...} comes
  // back as {"--permanent", "--zone=public", ...}.
  if (permanent) args.insert(args.begin(), "--permanent");
  return args;
}

// One command carries both protocols: port "8080" becomes --add-port=8080/tcp and
// --add-port=8080/udp. The text must therefore not bring a protocol suffix of its own.
core::Result<void> addPort(core::CommandRunner& runner, const core::Context& context, const FirewalldHost& firewalld,
                           const std::string& zone, bool permanent, const std::string& port) {
  return checked(
      exec(runner, context, firewalld,
           scoped(permanent, {"--zone=" + zone, "--add-port=" + port + "/tcp", "--add-port=" + port + "/udp"})));
}

// All services go into a single command, and without a --zone argument firewall-cmd applies them
// to the default zone.
core::Result<void> addService(core::CommandRunner& runner, const core::Context& context, const FirewalldHost& firewalld,
                              bool permanent, const std::vector<std::string>& services) {
  std::vector<std::string> args;
  for (const std::string& service : services) args.push_back("--add-service=" + service);
  return checked(exec(runner, context, firewalld, scoped(permanent, std::move(args))));
}

// The source form of one address: the address itself as a single-host network.
std::string singleHost(const std::string& address) {
  return address + (address.find(':') != std::string::npos ? "/128" : "/32");
}

// A source already bound to another zone counts as success and stays in that zone; it is not
// moved.
core::Result<void> addSource(core::CommandRunner& runner, const core::Context& context, const FirewalldHost& firewalld,
                             const std::string& zone, bool permanent, const std::string& address) {
  return checked(
      exec(runner, context, firewalld, scoped(permanent, {"--zone=" + zone, "--add-source=" + singleHost(address)})),
      {kZoneConflict});
}

// Whether `zone` is one of the blank-separated names of `zones`.
bool isListed(std::string_view zones, std::string_view zone) {
  // Names are compared whole, so "public" does not match "public-web". For "block public" the
  // first round compares "block", drops six characters with the blank, and the second compares
  // "public".
  while (true) {
    const std::size_t blank = zones.find(' ');
    if (zones.substr(0, blank) == zone) return true;
    if (blank == std::string_view::npos) return false;
    zones.remove_prefix(blank + 1);
  }
}

bool isIpLiteral(const std::string& host) {
  std::array<unsigned char, sizeof(in6_addr)> buffer{};
  return ::inet_pton(AF_INET, host.c_str(), buffer.data()) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buffer.data()) == 1;
}

}  // namespace

core::Result<std::vector<std::string>> LookupHost(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may repeat each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  // errno goes along because getaddrinfo leaves the cause there when it returns EAI_SYSTEM.
  if (status != 0) return std::unexpected(net::HostLookupError(name, status, errno));
  // The list exists only after a successful lookup, so ownership starts here and covers each later
  // return.
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, ::freeaddrinfo);
  std::vector<std::string> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    const void* raw = nullptr;
    if (entry->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
    if (entry->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
    if (raw == nullptr || ::inet_ntop(entry->ai_family, raw, text.data(), text.size()) == nullptr) continue;
    std::string address(text.data());
    // The linear search drops repeats while keeping the resolver's order, which a sort would lose.
    if (std::ranges::find(addresses, address) == addresses.end()) addresses.push_back(std::move(address));
  }
  return addresses;
}

bool IsInstalled(const FirewalldHost& firewalld) {
  struct stat info {};
  return ::stat(firewalld.command_path.c_str(), &info) == 0;
}

core::Result<bool> IsActive(const core::Context& context, const FirewalldHost& firewalld) {
  auto status = firewalld.unit_status(context, kUnit);
  if (!status) return std::unexpected(core::Errorf("failed get systemd unit %q status: %w", kUnit, status.error()));
  // Other states, such as "activating", count as not active, so exec skips its command during
  // them.
  return status->ActiveState == "active";
}

// A reload replaces the running rules with the permanent ones, so changes made only to the running
// firewall are lost.
core::Result<void> Reload(core::CommandRunner& runner, const core::Context& context, const FirewalldHost& firewalld) {
  return checked(exec(runner, context, firewalld, {"--reload"}));
}

core::Result<void> AddZone(core::CommandRunner& runner, const core::Context& context, const std::string& zone,
                           const FirewalldHost& firewalld) {
  // This lists the zones of the running firewall. A zone that is permanent but not yet loaded is
  // missing from it; --new-zone then reports a name conflict, which is tolerated, and the reload
  // brings the zone in.
  const Outcome zones = exec(runner, context, firewalld, {"--get-zones"});
  if (auto listed = checked(zones); !listed) return listed;
  if (isListed(zones.output, zone)) return {};
  if (auto created = checked(exec(runner, context, firewalld, {"--permanent", "--new-zone=" + zone}), {kNameConflict});
      !created) {
    return created;
  }
  // The new zone exists only in the permanent configuration until this reload; before it, a
  // running change that names the zone would fail.
  return Reload(runner, context, firewalld);
}

core::Result<void> AddPortToZone(core::CommandRunner& runner, const core::Context& context, const std::string& zone,
                                 const std::vector<std::string>& ports, const FirewalldHost& firewalld) {
  for (const std::string& port : ports) {
    // The running firewall comes first, so a port it refuses is not written to the permanent
    // configuration.
    for (const bool permanent : {false, true}) {
      if (auto added = addPort(runner, context, firewalld, zone, permanent, port); !added) return added;
    }
  }
  return {};
}

core::Result<void> AddPublicPort(core::CommandRunner& runner, const core::Context& context,
                                 const std::vector<std::string>& ports, const FirewalldHost& firewalld) {
  return AddPortToZone(runner, context, "public", ports, firewalld);
}

core::Result<void> AddSourceToZone(core::CommandRunner& runner, const core::Context& context, const std::string& zone,
                                   const std::vector<std::string>& hosts, const FirewalldHost& firewalld) {
  // All names are resolved before the first source is bound, so a failed lookup leaves the
  // firewall unchanged.
  std::vector<std::string> addresses;
  for (const std::string& host : hosts) {
    if (isIpLiteral(host)) {
      addresses.push_back(host);
      continue;
    }
    auto resolved = firewalld.lookup_host(host);
    if (!resolved) return std::unexpected(resolved.error());
    addresses.insert(addresses.end(), resolved->begin(), resolved->end());
  }
  for (const std::string& address : addresses) {
    for (const bool permanent : {false, true}) {
      if (auto added = addSource(runner, context, firewalld, zone, permanent, address); !added) return added;
    }
  }
  return {};
}

core::Result<void> AddService(core::CommandRunner& runner, const core::Context& context,
                              const std::vector<std::string>& services, const FirewalldHost& firewalld) {
  // Two commands are enough for any number of services, as addService puts the whole list into
  // each.
  for (const bool permanent : {false, true}) {
    if (auto added = addService(runner, context, firewalld, permanent, services); !added) return added;
  }
  return {};
}

core::Result<void> RemoveService(core::CommandRunner& runner, const core::Context& context,
                                 const std::vector<std::string>& services, const FirewalldHost& firewalld) {
  for (const std::string& service : services) {
    // Here each service has its own pair of commands, so a failure leaves the services before it
    // closed. Should the running removal fail, the permanent one is already done and takes effect
    // at the next reload.
    for (const bool permanent : {true, false}) {
      auto removed = checked(exec(runner, context, firewalld, scoped(permanent, {"--remove-service=" + service})));
      if (!removed) return removed;
    }
  }
  return {};
}

core::Result<void> AddTrustedInterface(core::CommandRunner& runner, const core::Context& context,
                                       const std::vector<std::string>& interfaces, const FirewalldHost& firewalld) {
  for (const std::string& name : interfaces) {
    const std::vector<std::string> bind = {"--zone=trusted", "--add-interface=" + name};
    const Outcome running = exec(runner, context, firewalld, bind);
    // The conflict is tested before checked because it ends the whole call: neither the permanent
    // binding nor the remaining interfaces are tried. A conflict in the permanent command below
    // only moves on to the next interface.
    if (running.error && running.status == kZoneConflict) return {};
    if (auto bound = checked(running); !bound) return bound;
    std::vector<std::string> permanent = bind;
    permanent.push_back("--permanent");
    if (auto bound = checked(exec(runner, context, firewalld, permanent), {kZoneConflict}); !bound) return bound;
  }
  return {};
}

}  // namespace mivra::host::firewalld
