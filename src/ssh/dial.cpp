#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstring>

#include "core/go_format.h"
#include "core/unique_fd.h"
#include "ssh/connection.h"
#include "ssh/known_hosts.h"
#include "ssh/private_key.h"
#include "ssh/ssh.h"

namespace mivra::ssh {
namespace {

constexpr std::string_view kUser = "root";

// The system's text for `number` as a network error reads: "connection refused".
std::string errnoText(int number) {
  std::string text = std::strerror(number);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

core::Error dialError(std::string_view address, std::string_view operation, int number) {
  return core::Errorf("dial tcp %s: %s: %s", address, operation, errnoText(number)).WithErrno(number);
}

struct HostPort {
  std::string host;
  int port = 0;
};

core::Result<HostPort> splitAddress(std::string_view address) {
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

// A TCP connection to the address, given up after `timeout`; the socket is left non-blocking.
core::Result<core::UniqueFd> connectTcp(std::string_view address, const HostPort& target,
                                        std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(target.port);
  if (const int failed = ::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found); failed != 0) {
    return std::unexpected(core::Errorf("dial tcp %s: lookup %s: %s", address, target.host, ::gai_strerror(failed)));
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

// Whether a failed attempt is worth repeating: a failure expected to pass by itself, a refused connection or an
// unreachable host.
bool isRetryableNetError(const core::Error& error) {
  if (const auto number = error.Errno()) {
    switch (*number) {
      case ETIMEDOUT:
      case ECONNRESET:
      case ECONNABORTED:
      case EINTR:
      case EAGAIN:
      case EMFILE:
      case ENFILE:
        return true;
      default:
        break;
    }
  }
  const std::string& message = error.Message();
  return message.find("no route to host") != std::string::npos ||
         message.find("connection refused") != std::string::npos;
}

// One attempt: TCP, the SSH handshake, the host-key check and public-key authentication as root.
core::Result<std::shared_ptr<Connection>> attempt(std::string_view address, std::string_view private_key,
                                                  const DialOptions& options) {
  auto target = splitAddress(address);
  if (!target) return std::unexpected(target.error());
  auto socket = connectTcp(address, *target, options.connect_timeout);
  if (!socket) return std::unexpected(socket.error());
  const int fd = socket->Get();
  auto started = Connection::Start(std::move(*socket));
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<Connection> connection = std::move(*started);
  LIBSSH2_SESSION* session = connection->Session();

  if (libssh2_session_handshake(session, fd) != 0) {
    return std::unexpected(connection->LastError("handshake failed").Wrap("ssh: handshake failed"));
  }
  if (auto trusted = CheckHostKey(session, target->host, target->port, options.known_hosts); !trusted) {
    return std::unexpected(trusted.error());
  }
  if (libssh2_userauth_publickey_frommemory(session, kUser.data(), kUser.size(), nullptr, 0, private_key.data(),
                                            private_key.size(), nullptr) != 0) {
    return std::unexpected(connection->LastError("authentication failed").Wrap("ssh: handshake failed"));
  }
  connection->Share(options.keep_alive);
  return connection;
}

}  // namespace

std::string DefaultKnownHostsPath() {
  const passwd* user = ::getpwuid(::geteuid());
  const std::string home = user != nullptr && user->pw_dir != nullptr ? user->pw_dir : "/root";
  return home + "/.ssh/known_hosts";
}

core::Result<std::shared_ptr<Connection>> Dial(std::string_view address, std::string_view private_key,
                                               const DialOptions& options) {
  if (auto parsed = ParsePrivateKey(private_key); !parsed) return std::unexpected(parsed.error());

  std::shared_ptr<Connection> connection;
  std::optional<core::Error> last_error;
  std::optional<core::Error> final_error;
  core::PollTicks(core::Context::Background(), options.beat, options.deadline, [&] {
    auto attempted = attempt(address, private_key, options);
    if (attempted) {
      connection = std::move(*attempted);
      return true;
    }
    if (!isRetryableNetError(attempted.error())) {
      final_error = attempted.error();
      return true;
    }
    last_error = attempted.error();
    return false;
  });
  if (connection) return connection;
  if (final_error) return std::unexpected(*final_error);
  return std::unexpected(core::Errorf("failed to connect to %q: %w", address,
                                      last_error.value_or(core::Error("context deadline exceeded"))));
}

}  // namespace mivra::ssh
