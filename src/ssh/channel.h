// One session on a shared connection: a remote command, its standard streams and its exit.
#pragma once

#include <libssh2.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "ssh/connection.h"

namespace mivra::ssh {

// What one read of a session's output gave.
struct OutputChunk {
  std::string std_out;  // standard output read now (with standard error when merged)
  std::string std_err;  // standard error read now
  bool end = false;     // the command closed its output
};

// A session channel, freed when the owner goes.
class Channel {
 public:
  // Opens a new session on the connection.
  static core::Result<Channel> Open(Connection& connection, const core::Context& context);
  Channel(Channel&& other) noexcept;
  Channel& operator=(Channel&&) = delete;
  ~Channel();

  // Delivers standard error within standard output, in the order the server sent them.
  void MergeStandardError();
  // Starts `command` through the user's login shell.
  core::Result<void> Exec(std::string_view command);
  // Writes all of `data` to the command's standard input.
  core::Result<void> Write(std::string_view data);
  // Ends the command's standard input.
  core::Result<void> EndInput();
  // Waits for output and returns what has come, or the end.
  core::Result<OutputChunk> ReadSome();
  // Reads the output to its end, then waits until the server closes the session; the command's failure, if any.
  std::optional<core::Error> Finish(std::string& std_out, std::string& std_err);
  // Closes the session: writes under way on other tasks fail from now on.
  void Shut();
  // Frees the session; later calls must not use it.
  core::Result<void> Close();

 private:
  Channel(Connection& connection, const core::Context& context, LIBSSH2_CHANNEL* channel);
  // The failure named by the exit status or signal the server reported.
  std::optional<core::Error> exitError();

  Connection* connection_;
  core::Context context_;
  LIBSSH2_CHANNEL* channel_;
  std::atomic<bool> shut_ = false;  // Shut was called
};

}  // namespace mivra::ssh
