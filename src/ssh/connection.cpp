/*
 * Lets several threads use one libssh2 session, which the library itself does not allow at the
 * same time. Start sets the session up in blocking mode, and Share makes it non-blocking and
 * starts the keep-alive thread. From then on Run makes each call under lock_ and, when it would
 * block, waits in waitForProgress, where one waiter polls the socket and the others sleep on
 * changed_. The receive and send callbacks report back through read_something_ and socket_errno_,
 * and progress_ tells waiters that a new try may succeed.
 */
#include "ssh/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace mivra::ssh {
namespace {

// How long a waiting call goes without looking at its context.
constexpr std::chrono::milliseconds kContextCheck{200};

int pollTimeout(const core::Context& context) {
  auto timeout = kContextCheck;
  if (auto deadline = context.Deadline()) {
    // Rounded up, so that 0.4 ms left polls for 1 ms and does not spin at 0. With 5 s left the
    // result is 200, and with the deadline past it is 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - core::Clock::now());
    timeout = std::clamp(left, std::chrono::milliseconds(0), kContextCheck);
  }
  return static_cast<int>(timeout.count());
}

}  // namespace

Connection::Connection(core::UniqueFd socket) : socket_(std::move(socket)) {}

core::Result<std::unique_ptr<Connection>> Connection::Start(core::UniqueFd socket) {
  // Runs once per process, even with concurrent callers; a failure is remembered and not tried
  // again.
  static const int initialised = libssh2_init(0);
  if (initialised != 0) return std::unexpected(core::Error("ssh: failed to initialise the SSH library"));
  std::unique_ptr<Connection> connection(new Connection(std::move(socket)));
  // The library keeps this raw pointer for the callbacks, so the object must stay at one address:
  // it lives on the heap and cannot be copied.
  connection->session_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, connection.get());
  if (connection->session_ == nullptr) return std::unexpected(core::Error("ssh: failed to start an SSH session"));
  libssh2_session_callback_set(connection->session_, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&receive));
  libssh2_session_callback_set(connection->session_, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&sendAll));
  return connection;
}

Connection::~Connection() {
  // Assigning an empty thread requests a stop and joins. This has to come before the session is
  // freed, since the thread sends on it.
  keep_alive_ = {};
  if (session_ == nullptr) return;
  libssh2_session_disconnect(session_, "closed");
  libssh2_session_free(session_);
}

core::Error Connection::LastError(std::string_view fallback) const {
  char* message = nullptr;
  int length = 0;
  // The final 0 leaves the message in the library's ownership, hence the copy into a string and no
  // free.
  libssh2_session_last_error(session_, &message, &length, 0);
  core::Error error(length > 0 ? std::string(message, static_cast<std::size_t>(length)) : std::string(fallback));
  return socket_errno_ != 0 ? error.WithErrno(socket_errno_) : error;
}

void Connection::Share(std::chrono::milliseconds period) {
  libssh2_session_set_blocking(session_, 0);
  // The library sends its own keep-alive request, which servers answer with a failure reply.
  libssh2_keepalive_config(session_, 1, 1);
  // Started last, when the session is already non-blocking; the thread's own pause of `period`
  // sets the pace.
  keep_alive_ = std::jthread([this, period](const std::stop_token& stop) { keepAlive(stop, period); });
}

core::Result<LIBSSH2_CHANNEL*> Connection::OpenChannel(const core::Context& context) {
  // Taken before lock_, which Run takes inside. While an open waits for the server, Run lets go of
  // lock_, so other channels carry on and only a second open is held up here.
  std::lock_guard opening(open_lock_);
  LIBSSH2_CHANNEL* channel = nullptr;
  auto opened = Run(context, [this, &channel] {
    channel = libssh2_channel_open_session(session_);
    // A null channel does not say why; the session's last error does, and EAGAIN there makes Run
    // repeat the same open.
    return channel != nullptr ? 0 : libssh2_session_last_errno(session_);
  });
  if (!opened) return std::unexpected(opened.error());
  return channel;
}

void Connection::WakeWaiters() {
  std::lock_guard lock(lock_);
  ++progress_;
  changed_.notify_all();
}

bool Connection::waitForProgress(std::unique_lock<std::mutex>& lock, const core::Context& context, std::uint64_t seen) {
  // `seen` was read under the lock that is still held here, so a read by another call cannot slip
  // in unnoticed between the failed try and this wait.
  while (progress_ == seen) {
    if (context.Done()) return false;
    if (polling_) {
      changed_.wait_for(lock, kContextCheck);
      continue;
    }
    // One waiter watches the socket for everyone; a read by any call wakes the rest through progress_.
    polling_ = true;
    // Polling without the lock lets other calls use the session in the meantime.
    lock.unlock();
    pollfd watched{socket_.Get(), POLLIN, 0};
    const int ready = ::poll(&watched, 1, pollTimeout(context));
    lock.lock();
    polling_ = false;
    // A poll error counts as progress too: the caller tries again and gets the real error from its
    // library call. A timeout leaves the count alone.
    if (ready != 0) ++progress_;
    // Needed even after a timeout: this waiter may leave because its context ended, and another
    // must then take over the polling.
    changed_.notify_all();
  }
  return true;
}

void Connection::keepAlive(const std::stop_token& stop, std::chrono::milliseconds period) {
  std::mutex pause_lock;
  std::condition_variable_any pause;
  for (;;) {
    std::unique_lock paused(pause_lock);
    // The predicate is never true and nobody notifies, so the wait ends only after `period` or on
    // a stop request, which cuts it short.
    pause.wait_for(paused, stop, period, [] { return false; });
    if (stop.stop_requested()) return;
    // The reply and any failure to send are of no interest: the request only keeps the connection in use.
    std::lock_guard lock(lock_);
    int seconds_to_next = 0;
    libssh2_keepalive_send(session_, &seconds_to_next);
  }
}

LIBSSH2_RECV_FUNC(Connection::receive) {
  auto* connection = static_cast<Connection*>(*abstract);
  const ssize_t received = ::recv(socket, buffer, length, flags);
  if (received > 0) connection->read_something_ = true;
  if (received >= 0) return received;
  if (errno != EAGAIN && errno != EWOULDBLOCK) connection->socket_errno_ = errno;
  // The library expects a negated errno from its callbacks and recognises -EAGAIN as "would
  // block".
  return -errno;
}

// Sends the whole buffer, waiting for the socket as needed: a packet half sent would bind the next library call,
// whichever session makes it, to finishing that packet.
LIBSSH2_SEND_FUNC(Connection::sendAll) {
  auto* connection = static_cast<Connection*>(*abstract);
  const auto* bytes = static_cast<const char*>(buffer);
  std::size_t sent = 0;
  while (sent < length) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE could end
    // the process.
    const ssize_t written = ::send(socket, bytes + sent, length - sent, flags | MSG_NOSIGNAL);
    if (written >= 0) {
      sent += static_cast<std::size_t>(written);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      connection->socket_errno_ = errno;
      return -errno;
    }
    pollfd watched{socket, POLLOUT, 0};
    ::poll(&watched, 1, -1);
  }
  return static_cast<ssize_t>(length);
}

}  // namespace mivra::ssh
