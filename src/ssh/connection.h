// One SSH connection shared by concurrent sessions: the library calls on it take turns, commands do not.
#pragma once

#include <libssh2.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/unique_fd.h"
#include "ssh/ssh.h"

namespace mivra::ssh {

// An SSH session over a connected socket. The session is non-blocking once handed out: every library call runs
// alone under the connection's lock, and a call that would block waits for the socket without the lock.
class Connection {
 public:
  // Starts a library session over the connected, non-blocking socket; the calls block until Share.
  static core::Result<std::unique_ptr<Connection>> Start(core::UniqueFd socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The library session, for calls made through Call or before Share.
  [[nodiscard]] LIBSSH2_SESSION* Session() const { return session_; }
  // The library's last error as an error value, with the errno of a failed socket read or write as its fact;
  // `fallback` when the library has no message. Call it under the lock or before Share.
  [[nodiscard]] core::Error LastError(std::string_view fallback) const;

  // Makes the session non-blocking for concurrent use and starts the keep-alive request every `period`.
  void Share(std::chrono::milliseconds period);

  // Runs `call` under the lock until it stops answering LIBSSH2_ERROR_EAGAIN. A negative answer becomes an error
  // with the library's message; the context's end is an error too.
  template <class Call>
  core::Result<std::int64_t> Run(const core::Context& context, Call&& call);
  // Opens a session channel; channel opens take turns as a whole, since the library keeps their state per session.
  core::Result<LIBSSH2_CHANNEL*> OpenChannel(const core::Context& context);
  // Lets every waiting call try again, after a change that no socket read shows (a channel closed here).
  void WakeWaiters();

 private:
  explicit Connection(core::UniqueFd socket);
  // Waits until a call has read from the socket after `seen`, or the socket has something; false when the
  // context ended first.
  bool waitForProgress(std::unique_lock<std::mutex>& lock, const core::Context& context, std::uint64_t seen);
  void keepAlive(const std::stop_token& stop, std::chrono::milliseconds period);
  static LIBSSH2_RECV_FUNC(receive);
  static LIBSSH2_SEND_FUNC(sendAll);

  core::UniqueFd socket_;
  LIBSSH2_SESSION* session_ = nullptr;
  std::mutex lock_;                  // held for each library call
  std::mutex open_lock_;             // held while a channel opens
  std::condition_variable changed_;  // progress_ moved or the poller finished
  std::uint64_t progress_ = 0;       // counts socket reads and poll wake-ups
  bool polling_ = false;             // one waiter polls the socket; the others wait on changed_
  bool read_something_ = false;      // the current call read bytes from the socket
  int socket_errno_ = 0;             // errno of the last failed socket read or write
  std::jthread keep_alive_;
};

template <class Call>
core::Result<std::int64_t> Connection::Run(const core::Context& context, Call&& call) {
  std::unique_lock lock(lock_);
  for (;;) {
    read_something_ = false;
    const auto result = static_cast<std::int64_t>(call());
    if (read_something_) {
      ++progress_;
      changed_.notify_all();
    }
    if (result >= 0) return result;
    if (result != LIBSSH2_ERROR_EAGAIN) return std::unexpected(LastError("ssh: unknown error"));
    if (!waitForProgress(lock, context, progress_)) return std::unexpected(*context.Err());
  }
}

}  // namespace mivra::ssh
