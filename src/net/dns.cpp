/*
 * Asks DNS servers directly over UDP through ldns and works out which servers to ask. A lookup
 * builds a query, sends it over a connected socket and polls in short slices until a matching
 * answer, the deadline or the end of the context arrives; the callers then judge the first answer
 * record. Remote resolution walks the public resolver and then the configured ones, while the
 * CNAME lookup walks resolv.conf in file order. Packets, ldns texts and sockets have owners that
 * release them on early returns too.
 */
#include "net/dns.h"

#include <arpa/inet.h>
#include <ldns/ldns.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <utility>

#include "core/go_format.h"
#include "core/logger.h"
#include "core/settings.h"
#include "core/strings.h"
#include "core/unique_fd.h"

namespace mivra::net {
namespace {

using core::Error;
using core::Errorf;
using core::Result;
using core::Sprintf;

// The loopback stubs that no remote client could ever use.
const std::array<std::string, 2> defaultResolvers = {"127.0.0.1", "127.0.0.53"};

// How long one wait for an answer may last before cancellation is looked at again.
constexpr std::chrono::milliseconds kCancelCheckInterval{50};

// Frees the packet together with its sections and records, so a record list taken from a packet is
// valid only while its Packet lives.
struct PacketDeleter {
  void operator()(ldns_pkt* packet) const { ldns_pkt_free(packet); }
};
using Packet = std::unique_ptr<ldns_pkt, PacketDeleter>;

// Logs a debug line into the program log if something has opened it: a lookup never creates the log
// (the check-only mode resolves names without root and without touching /var/log).
template <class... Args>
void debugf(std::string_view format, const Args&... args) {
  // Without a started logger the message is dropped before any formatting is done.
  if (logger::Logger* log = logger::IfStarted()) log->Debugf(format, args...);
}

// Takes ownership of a text allocated by ldns.
std::string ldnsText(char* text) {
  // The ldns conversions return null when they fail; the placeholder keeps the message printable.
  if (text == nullptr) return "<nil>";
  std::string copy(text);
  // ldns allocates these texts with malloc, so they go back through free, never delete.
  std::free(text);
  return copy;
}

// "address:port", with an IPv6 address in square brackets.
std::string hostPort(std::string_view address, std::uint16_t port) {
  // Only an IPv6 literal contains a colon, so "2001:db8::1" with port 53 becomes
  // "[2001:db8::1]:53", where the port stays distinguishable from the address.
  if (address.find(':') != std::string_view::npos) return Sprintf("[%s]:%d", address, port);
  return Sprintf("%s:%d", address, port);
}

// A socket address from an IP literal.
Result<std::pair<sockaddr_storage, socklen_t>> socketAddress(std::string_view address, std::uint16_t port) {
  // The storage is zeroed and large enough for both families. IPv4 is tried first, then IPv6;
  // inet_pton takes literals only, so a server given by name ends in the error below and no lookup
  // is started.
  sockaddr_storage storage{};
  const std::string text(address);
  auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
  if (inet_pton(AF_INET, text.c_str(), &ipv4->sin_addr) == 1) {
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = htons(port);
    // The length is that of the family's own structure, not of the whole storage, because connect
    // is given it together with the address.
    return std::pair{storage, socklen_t{sizeof(sockaddr_in)}};
  }
  auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET6, text.c_str(), &ipv6->sin6_addr) == 1) {
    ipv6->sin6_family = AF_INET6;
    ipv6->sin6_port = htons(port);
    return std::pair{storage, socklen_t{sizeof(sockaddr_in6)}};
  }
  return std::unexpected(Errorf("%q is not an IP address", text));
}

// The IP address of a socket address as text.
std::string ipText(const sockaddr_storage& storage) {
  // INET6_ADDRSTRLEN covers the longest text of either family including the terminating zero.
  std::array<char, INET6_ADDRSTRLEN> text{};
  const void* address = storage.ss_family == AF_INET6
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr);
  if (inet_ntop(storage.ss_family, address, text.data(), text.size()) == nullptr) return "";
  return text.data();
}

// The port of a socket address.
std::uint16_t portOf(const sockaddr_storage& storage) {
  return ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port
                                             : reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

// A UDP socket connected to one server: the route and the local address are chosen, nothing is sent.
class UdpConnection {
 public:
  // Parses the address, opens a socket of its family and connects it. A connected UDP socket
  // receives datagrams from that peer only, and a refused port comes back as an error on a later
  // call instead of as silence. Each failure carries the "dial udp <server>" prefix.
  static Result<UdpConnection> Dial(std::string_view address, std::uint16_t port) {
    UdpConnection connection(hostPort(address, port));
    const std::string dial = "dial udp " + connection.remote_;
    auto target = socketAddress(address, port);
    if (!target) return std::unexpected(target.error().Wrap(dial));
    // Non-blocking, so that a receive after a misleading poll result returns at once and the
    // deadline loop in exchange keeps control.
    connection.fd_ = core::UniqueFd(::socket(target->first.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!connection.fd_.Valid()) return std::unexpected(core::SystemError(dial + ": socket", errno));
    if (::connect(connection.Fd(), reinterpret_cast<const sockaddr*>(&target->first), target->second) != 0) {
      return std::unexpected(core::SystemError(dial + ": connect", errno));
    }
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    // This has to follow connect: until then the socket is unbound and its local address reads as
    // the wildcard with port 0.
    if (::getsockname(connection.Fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      return std::unexpected(core::SystemError(dial + ": getsockname", errno));
    }
    connection.local_ip_ = ipText(local);
    connection.local_ = hostPort(connection.local_ip_, portOf(local));
    return connection;
  }

  [[nodiscard]] int Fd() const { return fd_.Get(); }
  [[nodiscard]] const std::string& LocalIp() const { return local_ip_; }
  // "udp <local>-><remote>", as read and write errors name the connection.
  [[nodiscard]] std::string Name() const { return "udp " + local_ + "->" + remote_; }

 private:
  // Private, so that a connection is obtained through Dial and has its socket and local address
  // filled in.
  explicit UdpConnection(std::string remote) : remote_(std::move(remote)) {}

  core::UniqueFd fd_;
  std::string remote_;
  std::string local_;
  std::string local_ip_;
};

// A query for `host` made fully qualified, recursion desired, class IN, with a random id.
Result<Packet> newQuery(std::string_view host, ldns_rr_type type) {
  // The final dot makes the name absolute: "example.com" is asked as "example.com." and no search
  // domain comes into play.
  const std::string name = std::string(host) + ".";
  ldns_pkt* query = nullptr;
  const ldns_status status = ldns_pkt_query_new_frm_str(&query, name.c_str(), type, LDNS_RR_CLASS_IN, LDNS_RD);
  if (status != LDNS_STATUS_OK) {
    return std::unexpected(Errorf("failed to build a DNS query for %q: %s", name, ldns_get_errorstr_by_id(status)));
  }
  ldns_pkt_set_random_id(query);  // from OpenSSL's generator: a guessable id invites forged answers
  return Packet(query);
}

// Sends `query` to the server and waits for the answer with the same id, all within the
// exchange's time-out and the context. Answers with another id are late or forged and skipped.
Result<Packet> exchange(const core::Context& context, const ldns_pkt* query, std::string_view server,
                        const DnsOptions& options) {
  // Taken before dialling, so that setting up the socket, sending and all the waiting draw on one
  // budget.
  const core::Clock::time_point deadline = core::Clock::now() + options.timeout;
  auto connection = UdpConnection::Dial(server, options.port);
  if (!connection) return std::unexpected(connection.error());

  std::uint8_t* wire = nullptr;
  std::size_t wire_size = 0;
  const ldns_status packed = ldns_pkt2wire(&wire, query, &wire_size);
  // Takes over the buffer before the status is checked, so that both the error path and the normal
  // path free it; free accepts null.
  const std::unique_ptr<std::uint8_t, decltype(&std::free)> owned_wire(wire, &std::free);
  if (packed != LDNS_STATUS_OK) {
    return std::unexpected(Errorf("failed to pack a DNS query: %s", ldns_get_errorstr_by_id(packed)));
  }
  // The query goes out once and is not repeated here, so a lost datagram shows up as the time-out
  // below.
  if (::send(connection->Fd(), wire, wire_size, MSG_NOSIGNAL) < 0) {
    return std::unexpected(core::SystemError("write " + connection->Name(), errno));
  }

  // 65535 is the largest length a UDP header can express, so no answer is cut short by the buffer.
  std::array<std::uint8_t, 65535> buffer{};
  while (true) {
    // Looked at before the deadline, so that a cancelled lookup reports its cancellation even when
    // the time has also run out.
    if (auto ended = context.Err()) return std::unexpected(*ended);
    const auto now = core::Clock::now();
    if (now >= deadline) return std::unexpected(Error("read " + connection->Name() + ": i/o timeout"));
    // Rounded up: with 0.4 ms left the wait is 1 ms. Rounding down would give 0 and make the loop
    // spin until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd waiting{.fd = connection->Fd(), .events = POLLIN, .revents = 0};
    // With 35 s left the wait is 50 ms, with 20 ms left it is 20 ms; cancellation is therefore
    // noticed within about one slice.
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::min(left, kCancelCheckInterval).count()));
    if (ready < 0 && errno != EINTR) return std::unexpected(core::SystemError("read " + connection->Name(), errno));
    // Zero means the slice passed without data and a negative value here means a signal
    // interrupted the wait; both go back to the checks at the top.
    if (ready <= 0) continue;
    const ssize_t received = ::recv(connection->Fd(), buffer.data(), buffer.size(), 0);
    if (received < 0) {
      // Poll may announce a datagram that is gone by the time it is read, for example after a
      // failed checksum, so an empty socket is no error.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return std::unexpected(core::SystemError("read " + connection->Name(), errno));
    }
    const auto size = static_cast<std::size_t>(received);
    const std::uint16_t query_id = ldns_pkt_id(query);
    // The id is the first two bytes in network order: 0x1A2B must arrive as 0x1A, 0x2B. A datagram
    // below two bytes has no id to compare and goes on to the unpacking, which reports it as
    // malformed.
    if (size >= 2 && (buffer[0] != (query_id >> 8) || buffer[1] != (query_id & 0xff))) continue;
    ldns_pkt* answer = nullptr;
    const ldns_status unpacked = ldns_wire2pkt(&answer, buffer.data(), size);
    if (unpacked != LDNS_STATUS_OK) {
      return std::unexpected(
          Errorf("failed to unpack the DNS answer of %s: %s", connection->Name(), ldns_get_errorstr_by_id(unpacked)));
    }
    // The response code is not looked at here: "no such name" is an answer too, and the callers
    // recognise it by the empty answer section.
    return Packet(answer);
  }
}

// A resource record in detail: type, owner, class, TTL and every rdata field.
std::string describeRecord(const ldns_rr* record) {
  std::vector<std::string> rdata;
  for (std::size_t i = 0; i < ldns_rr_rd_count(record); ++i) {
    rdata.push_back(ldnsText(ldns_rdf2str(ldns_rr_rdf(record, i))));
  }
  return Sprintf("%s{Name:%q, Class:%s, Ttl:%d, Rdata:%q}", ldnsText(ldns_rr_type2str(ldns_rr_get_type(record))),
                 ldnsText(ldns_rdf2str(ldns_rr_owner(record))), ldnsText(ldns_rr_class2str(ldns_rr_get_class(record))),
                 ldns_rr_ttl(record), rdata);
}

// One section of a message as "[record, record]".
std::string describeSection(const ldns_rr_list* records, bool question) {
  std::string text = "[";
  for (std::size_t i = 0; i < ldns_rr_list_rr_count(records); ++i) {
    const ldns_rr* record = ldns_rr_list_rr(records, i);
    if (i > 0) text += ", ";
    // A question entry has no TTL and no rdata, so it is printed with its name, type and class
    // alone.
    text += question ? Sprintf("{Name:%q, Qtype:%s, Qclass:%s}", ldnsText(ldns_rdf2str(ldns_rr_owner(record))),
                               ldnsText(ldns_rr_type2str(ldns_rr_get_type(record))),
                               ldnsText(ldns_rr_class2str(ldns_rr_get_class(record))))
                     : describeRecord(record);
  }
  return text + "]";
}

// A whole message in detail: header flags, codes and all four sections.
std::string describeMessage(const ldns_pkt* message) {
  std::string text = Sprintf(
      "Msg{Id:%d, Response:%t, Opcode:%s, Authoritative:%t, Truncated:%t, RecursionDesired:%t, "
      "RecursionAvailable:%t, AuthenticatedData:%t, CheckingDisabled:%t, Rcode:%s, Question:%s, Answer:%s, Ns:%s, "
      "Extra:%s",
      ldns_pkt_id(message), ldns_pkt_qr(message), ldnsText(ldns_pkt_opcode2str(ldns_pkt_get_opcode(message))),
      ldns_pkt_aa(message), ldns_pkt_tc(message), ldns_pkt_rd(message), ldns_pkt_ra(message), ldns_pkt_ad(message),
      ldns_pkt_cd(message), ldnsText(ldns_pkt_rcode2str(ldns_pkt_get_rcode(message))),
      describeSection(ldns_pkt_question(message), true), describeSection(ldns_pkt_answer(message), false),
      describeSection(ldns_pkt_authority(message), false), describeSection(ldns_pkt_additional(message), false));
  // The EDNS data is optional in a message, so it is appended only when present; that is why the
  // closing brace is added last.
  if (ldns_pkt_edns(message)) {
    text += Sprintf(", Edns:{UdpSize:%d, Version:%d, Do:%t}", ldns_pkt_edns_udp_size(message),
                    ldns_pkt_edns_version(message), ldns_pkt_edns_do(message));
  }
  return text + "}";
}

// The name servers of a resolv.conf, in the file's order, as read by ldns.
Result<std::vector<std::string>> readNameservers(std::string_view path) {
  const std::string file_name(path);
  // The "e" in the mode sets close-on-exec, so that child processes do not inherit the file. The
  // deleter is not run for a null pointer, so a failed open needs no special care.
  const std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(file_name.c_str(), "re"), &std::fclose);
  if (file == nullptr) return std::unexpected(core::SystemError("open " + file_name, errno));
  ldns_resolver* resolver = nullptr;
  int line = 0;
  // On a parse failure `line` tells where ldns stopped, which the error shows as "file:line:
  // reason".
  const ldns_status status = ldns_resolver_new_frm_fp_l(&resolver, file.get(), &line);
  if (status != LDNS_STATUS_OK) {
    return std::unexpected(Error(Sprintf("%s:%d: %s", file_name, line, ldns_get_errorstr_by_id(status))));
  }
  // The deep variant also frees the name server list, so the addresses are copied out as text
  // before this owner goes.
  const std::unique_ptr<ldns_resolver, decltype(&ldns_resolver_deep_free)> owned(resolver, &ldns_resolver_deep_free);
  std::vector<std::string> servers;
  for (std::size_t i = 0; i < ldns_resolver_nameserver_count(resolver); ++i) {
    servers.push_back(ldnsText(ldns_rdf2str(ldns_resolver_nameservers(resolver)[i])));
  }
  return servers;
}

// Messages of a list of errors, for printing as "[a b]".
std::vector<std::string> messagesOf(const std::vector<Error>& errors) {
  std::vector<std::string> messages;
  for (const Error& error : errors) messages.push_back(error.Message());
  return messages;
}

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// The words of `text` separated by runs of white space.
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> words;
  for (std::size_t start = text.find_first_not_of(kWhiteSpace); start != std::string_view::npos;) {
    // The minimum turns "no more white space" into the end of the text. In "a  bc" the first word
    // is 0 to 1, the second starts at 3 and ends at 5, and the next search from 5 finds nothing
    // and ends the loop.
    const std::size_t end = std::min(text.find_first_of(kWhiteSpace, start), text.size());
    words.push_back(text.substr(start, end - start));
    start = text.find_first_not_of(kWhiteSpace, end);
  }
  return words;
}

}  // namespace

// Connecting makes the kernel choose a source address from its routing table, and that address is
// the result. Behind address translation this is the host's private address, not the one the
// outside sees.
Result<std::string> OutboundIPv4() {
  auto connection = UdpConnection::Dial(settings::PublicResolver(), 53);
  if (!connection) return std::unexpected(connection.error());
  return connection->LocalIp();
}

Result<std::vector<std::string>> LookupHostIpv4(const core::Context& context, std::string_view server,
                                                std::string_view host, const DnsOptions& options) {
  auto query = newQuery(host, LDNS_RR_TYPE_A);
  if (!query) return std::unexpected(query.error());
  auto response = exchange(context, query->get(), server, options);
  if (!response) return std::unexpected(response.error());
  const ldns_rr_list* answer = ldns_pkt_answer(response->get());
  // Both an unknown name and a name without records of this type end here; the full message in the
  // error, with its Rcode, tells them apart.
  if (ldns_rr_list_rr_count(answer) == 0) {
    return std::unexpected(
        Errorf("empty response from %q at resolving %q: %s", server, host, describeMessage(response->get())));
  }
  const ldns_rr* first = ldns_rr_list_rr(answer, 0);
  // The type is checked before the rdata is read. A name that is an alias usually has its CNAME
  // record first, and that is refused even if A records follow it.
  if (ldns_rr_get_type(first) != LDNS_RR_TYPE_A || ldns_rr_rd_count(first) != 1) {
    return std::unexpected(Errorf("failed to cast %s to A", describeRecord(first)));
  }
  // The text is copied out while the response still owns the record; the list holds exactly one
  // address.
  return std::vector<std::string>{ldnsText(ldns_rdf2str(ldns_rr_rdf(first, 0)))};
}

Result<std::vector<std::string>> DnsResolveServer(const core::Context& context, std::string_view server,
                                                  std::string_view host, const DnsOptions& options) {
  auto addresses = LookupHostIpv4(context, server, host, options);
  if (!addresses) return std::unexpected(Errorf("failed to resolve DNS for %q: %w", host, addresses.error()));
  return addresses;
}

Result<std::vector<std::string>> DnsResolveRemote(const core::Context& context, std::string_view host,
                                                  const ResolverSources& sources, const DnsOptions& options) {
  // The servers are asked one after another, each with its own time-out: at the default 35 s,
  // three silent servers take 105 s unless the context ends sooner.
  const std::vector<std::string> resolvers = GetRemoteResolvers(sources);
  for (const std::string& resolver : resolvers) {
    auto addresses = DnsResolveServer(context, resolver, host, options);
    if (!addresses) {
      // A failing server is only logged, since the next may succeed; the final error names the
      // servers but not their individual failures.
      debugf("failed to resolve %q with %q: %s", host, resolver, addresses.error());
      continue;
    }
    if (!addresses->empty()) {
      debugf("%q resolve %q to %s", resolver, host, *addresses);
      return addresses;
    }
  }
  return std::unexpected(Errorf("failed to resolve %q with any of %s", host, resolvers));
}

Result<std::string> LookupCNAME(const core::Context& context, std::string_view host, std::string_view resolv_conf,
                                const DnsOptions& options) {
  // An empty name is never sent: it would ask the servers about the root zone.
  if (host.empty()) return std::unexpected(Errorf("lookup %s: no such host", host));
  // Read through ldns and not through ParseResolveConf, whose sorted set would lose the order in
  // which the file lists the servers.
  auto servers = readNameservers(resolv_conf);
  if (!servers) return std::unexpected(servers.error());
  if (servers->empty()) return std::unexpected(Errorf("empty servers list from %q", resolv_conf));
  // One packet serves all the servers, so its id stays the same from one attempt to the next.
  auto query = newQuery(host, LDNS_RR_TYPE_CNAME);
  if (!query) return std::unexpected(query.error());

  std::vector<std::string> tried;
  std::vector<Error> failures;
  Packet response;
  for (const std::string& server : *servers) {
    tried.push_back(hostPort(server, options.port));
    auto answered = exchange(context, query->get(), server, options);
    if (answered) {
      // The first server that answers ends the search, even if its answer holds no records; only a
      // failed exchange moves on to the next.
      response = std::move(*answered);
      break;
    }
    failures.push_back(Errorf("failed to connect to nameserver %q: %w", tried.back(), answered.error()));
  }
  // Still null means that every exchange failed, so there is one collected failure per server.
  if (response == nullptr) return std::unexpected(Errorf("failed to connect to nameservers: %s", messagesOf(failures)));

  const ldns_rr_list* answer = ldns_pkt_answer(response.get());
  if (ldns_rr_list_rr_count(answer) == 0) {
    return std::unexpected(Errorf("empty response %s from %q at resolving %q errors: %s",
                                  describeMessage(response.get()), tried, host, messagesOf(failures)));
  }
  const ldns_rr* first = ldns_rr_list_rr(answer, 0);
  if (ldns_rr_get_type(first) != LDNS_RR_TYPE_CNAME || ldns_rr_rd_count(first) != 1) {
    return std::unexpected(Errorf("failed to cast %s to CNAME", describeRecord(first)));
  }
  std::string target = ldnsText(ldns_rdf2str(ldns_rr_rdf(first, 0)));
  // DNS names print in absolute form: "target.example." is returned as "target.example".
  if (target.ends_with('.')) target.pop_back();
  return target;
}

std::vector<std::string> GetRemoteResolvers(const ResolverSources& sources) {
  // The public resolver comes first, so it stays available even when nothing usable is configured.
  std::vector<std::string> resolvers = {settings::PublicResolver()};
  for (std::string& resolver : GetAllResolvers(sources)) {
    // When resolv.conf can't be read, GetAllResolvers returns the stubs alone; they are dropped
    // here and only the public resolver remains.
    if (std::ranges::find(defaultResolvers, resolver) == defaultResolvers.end()) {
      resolvers.push_back(std::move(resolver));
    }
  }
  return resolvers;
}

std::vector<std::string> GetAllResolvers(const ResolverSources& sources) {
  const std::vector<std::string> local(defaultResolvers.begin(), defaultResolvers.end());
  auto resolvers = ParseResolveConf(sources.resolv_conf);
  // An unreadable file settles the result at once: the systemd source is not consulted.
  if (!resolvers) return local;
  // An empty function means there is no such source; calling it would throw.
  if (sources.systemd_resolvers) {
    auto systemd = sources.systemd_resolvers();
    if (systemd) {
      resolvers->insert(systemd->begin(), systemd->end());
    } else {
      debugf("failed to get systemd resolvers: %s", systemd.error());
    }
  }
  // Tested before the stubs are added, as afterwards the set could no longer be empty.
  if (resolvers->empty()) return local;
  resolvers->insert(local.begin(), local.end());
  return {resolvers->begin(), resolvers->end()};
}

Result<std::set<std::string>> ParseResolveConf(std::string_view path) {
  const std::string file_name(path);
  std::ifstream file(file_name);
  if (!file) return std::unexpected(core::SystemError("open " + file_name, errno));
  std::set<std::string> resolvers;
  for (std::string line; std::getline(file, line);) {
    const std::string_view trimmed = core::TrimSpace(line);
    // Ten is the length of "nameserver". Comment lines fail the prefix test because they start
    // with another character.
    if (trimmed.size() < 10 || !trimmed.starts_with("nameserver")) continue;
    const auto words = fields(trimmed);
    if (words.size() == 2 && !words[1].empty()) resolvers.emplace(words[1]);
  }
  return resolvers;
}

}  // namespace mivra::net
