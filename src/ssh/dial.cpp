/*
 * Connects to a host as root, repeating attempts until one succeeds, one fails for good or the
 * deadline passes. Dial first checks that the private key can be parsed, then lets core::PollTicks
 * call attempt on each beat. An attempt goes from the TCP connection through the handshake and
 * host-key check to the login, all in the library's blocking mode, and ends by sharing the
 * connection. isRetryableNetError decides which failures are worth another beat.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include "core/go_format.h"
#include "net/tcp_dial.h"
#include "ssh/connection.h"
#include "ssh/known_hosts.h"
#include "ssh/private_key.h"
#include "ssh/ssh.h"

namespace mivra::ssh {
namespace {

constexpr std::string_view kUser = "root";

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
      // Other numbers are not final yet: the message is still searched. ECONNREFUSED, for one, is
      // repeated only if the text has "connection refused" in lower case.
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
  auto target = net::SplitHostPort(address);
  if (!target) return std::unexpected(target.error());
  auto socket = net::DialTcp(address, options.connect_timeout);
  if (!socket) return std::unexpected(socket.error());
  // Read before the move below, which hands the descriptor to the connection; the handshake needs
  // the bare number.
  const int fd = socket->Get();
  auto started = Connection::Start(std::move(*socket));
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<Connection> connection = std::move(*started);
  LIBSSH2_SESSION* session = connection->Session();

  // Direct library calls are allowed here without Run: no other thread knows the connection yet,
  // and it still blocks.
  if (libssh2_session_handshake(session, fd) != 0) {
    return std::unexpected(connection->LastError("handshake failed").Wrap("ssh: handshake failed"));
  }
  // Comes before authentication, so that no login is tried on a host whose key does not match.
  if (auto trusted = CheckHostKey(session, target->host, target->port, options.known_hosts); !trusted) {
    return std::unexpected(trusted.error());
  }
  // With a null public key the library derives it from the private one; the null passphrase means
  // an unencrypted key.
  if (libssh2_userauth_publickey_frommemory(session, kUser.data(), kUser.size(), nullptr, 0, private_key.data(),
                                            private_key.size(), nullptr) != 0) {
    return std::unexpected(connection->LastError("authentication failed").Wrap("ssh: handshake failed"));
  }
  // Has to be last: in non-blocking mode the calls above could answer EAGAIN, which they would
  // take for a failure.
  connection->Share(options.keep_alive);
  return connection;
}

}  // namespace

std::string DefaultKnownHostsPath() {
  // Goes by the effective user's account entry and not by HOME; without an entry or a home
  // directory, /root is used.
  const passwd* user = ::getpwuid(::geteuid());
  const std::string home = user != nullptr && user->pw_dir != nullptr ? user->pw_dir : "/root";
  return home + "/.ssh/known_hosts";
}

core::Result<std::shared_ptr<Connection>> Dial(std::string_view address, std::string_view private_key,
                                               const DialOptions& options) {
  // The parsed key is dropped. Parsing it here makes a bad key fail at once, before any connection
  // is made.
  if (auto parsed = ParsePrivateKey(private_key); !parsed) return std::unexpected(parsed.error());

  std::shared_ptr<Connection> connection;
  std::optional<core::Error> last_error;
  std::optional<core::Error> final_error;
  // Returning true ends the polling, for a success as well as for a final error; false asks for
  // another beat.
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
  // last_error is empty when no attempt has failed before the deadline, and the fallback text then
  // takes its place.
  return std::unexpected(core::Errorf("failed to connect to %q: %w", address,
                                      last_error.value_or(core::Error("context deadline exceeded"))));
}

}  // namespace mivra::ssh
