#include "net/tcp_dial.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "core/go_format.h"

namespace mivra::net {
namespace {

// The system's text for `number` as a network error reads: "connection refused".
std::string errnoText(int number) {
  std::string text = std::strerror(number);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

core::Error dialError(std::string_view address, std::string_view operation, int number) {
  return core::Errorf("dial tcp %s: %s: %s", address, operation, errnoText(number)).WithErrno(number);
}

}  // namespace

core::Result<HostPort> SplitHostPort(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return std::unexpected(core::Errorf("address %s: missing port in address", address));
  std::string_view host = address.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  const std::string_view port_text = address.substr(colon + 1);
  int port = 0;
  const auto parsed = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (parsed.ec != std::errc() || parsed.ptr != port_text.data() + port_text.size() || port <= 0 || port > 65535) {
    return std::unexpected(core::Errorf("dial tcp %s: unknown port", address));
  }
  return HostPort{std::string(host), port};
}

core::Result<core::UniqueFd> DialTcp(std::string_view address, std::chrono::milliseconds timeout) {
  auto target = SplitHostPort(address);
  if (!target) return std::unexpected(target.error());
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(target->port);
  if (const int failed = ::getaddrinfo(target->host.c_str(), port.c_str(), &hints, &found); failed != 0) {
    return std::unexpected(core::Errorf("dial tcp %s: lookup %s: %s", address, target->host, ::gai_strerror(failed)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

  core::UniqueFd socket(::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.Valid()) return std::unexpected(dialError(address, "socket", errno));
  if (::connect(socket.Get(), found->ai_addr, found->ai_addrlen) == 0) return socket;
  if (errno != EINPROGRESS) return std::unexpected(dialError(address, "connect", errno));

  pollfd watched{socket.Get(), POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&watched, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) {
    return std::unexpected(core::Errorf("dial tcp %s: i/o timeout", address).WithErrno(ETIMEDOUT));
  }
  int failure = 0;
  socklen_t length = sizeof failure;
  if (ready < 0)
    failure = errno;
  else if (::getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0)
    failure = errno;
  if (failure != 0) return std::unexpected(dialError(address, "connect", failure));
  return socket;
}

}  // namespace mivra::net
