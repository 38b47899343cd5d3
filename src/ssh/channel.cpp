/*
 * Drives one remote command over a connection that other channels may be using. The library calls
 * are handed as small functions to Connection::Run, which takes the lock and repeats them while
 * they answer LIBSSH2_ERROR_EAGAIN. A caller opens the channel, starts the command, and may then
 * write on one thread while another reads to the end with Finish. The atomic shut_ links the two
 * sides: Shut sets it and wakes the waiting calls, and a writer finds it on its next try.
 */
#include "ssh/channel.h"

#include <array>

#include "core/go_format.h"

namespace mivra::ssh {

Channel::Channel(Connection& connection, const core::Context& context, LIBSSH2_CHANNEL* channel)
    : connection_(&connection), context_(context), channel_(channel) {}

// The source keeps a null channel, so its destructor frees nothing. Move a channel only while none
// of its calls is under way, because the functions given to Run hold `this`.
Channel::Channel(Channel&& other) noexcept
    : connection_(other.connection_),
      context_(other.context_),
      channel_(std::exchange(other.channel_, nullptr)),
      shut_(other.shut_.load()) {}

Channel::~Channel() { (void)Close(); }

core::Result<void> Channel::Close() {
  if (channel_ == nullptr) return {};
  // The background context lets the channel be freed even when its own context has ended.
  auto freed = connection_->Run(core::Context::Background(), [this] { return libssh2_channel_free(channel_); });
  // Cleared on failure too, so that the destructor after an explicit Close does not free the
  // channel again.
  channel_ = nullptr;
  if (!freed) return std::unexpected(freed.error());
  return {};
}

core::Result<Channel> Channel::Open(Connection& connection, const core::Context& context) {
  auto channel = connection.OpenChannel(context);
  if (!channel) return std::unexpected(channel.error());
  return Channel(connection, context, *channel);
}

void Channel::MergeStandardError() {
  (void)connection_->Run(context_, [this] {
    return libssh2_channel_handle_extended_data2(channel_, LIBSSH2_CHANNEL_EXTENDED_DATA_MERGE);
  });
}

core::Result<void> Channel::Exec(std::string_view command) {
  auto started = connection_->Run(context_, [this, command] {
    return libssh2_channel_process_startup(channel_, "exec", 4, command.data(),
                                           static_cast<unsigned int>(command.size()));
  });
  if (!started) return std::unexpected(started.error());
  return {};
}

core::Result<void> Channel::Write(std::string_view data) {
  while (!data.empty()) {
    auto written = connection_->Run(context_, [this, data]() -> ssize_t {
      // Looked at under the lock on every try, so a writer woken by Shut stops here and does not
      // write to a closing channel.
      if (shut_) return LIBSSH2_ERROR_CHANNEL_CLOSED;
      return libssh2_channel_write(channel_, data.data(), data.size());
    });
    if (shut_) return std::unexpected(core::Error("ssh: session closed"));
    if (!written) return std::unexpected(written.error());
    // The library may take only part: if it accepts 30000 of 65536 bytes, the next round offers
    // the remaining 35536.
    data.remove_prefix(static_cast<std::size_t>(*written));
  }
  return {};
}

core::Result<void> Channel::EndInput() {
  auto sent = connection_->Run(context_, [this]() -> int {
    // After Shut there is no input left to end, so this counts as success.
    if (shut_) return 0;
    return libssh2_channel_send_eof(channel_);
  });
  if (!sent) return std::unexpected(sent.error());
  return {};
}

core::Result<OutputChunk> Channel::ReadSome() {
  OutputChunk chunk;
  auto read = connection_->Run(context_, [this, &chunk]() -> ssize_t {
    std::array<char, 32768> buffer;
    for (int stream : {0, SSH_EXTENDED_DATA_STDERR}) {
      std::string& sink = stream == 0 ? chunk.std_out : chunk.std_err;
      for (;;) {
        const ssize_t count = libssh2_channel_read_ex(channel_, stream, buffer.data(), buffer.size());
        if (count > 0) {
          sink.append(buffer.data(), static_cast<std::size_t>(count));
          continue;
        }
        // An empty stream ends only its own loop; the other one may still hold data.
        if (count == 0 || count == LIBSSH2_ERROR_EAGAIN) break;
        return count;
      }
    }
    chunk.end = libssh2_channel_eof(channel_) == 1;
    const bool got_output = !chunk.std_out.empty() || !chunk.std_err.empty();
    // With nothing gathered and no end, answering EAGAIN makes Run wait for the socket and call
    // this again with the chunk still empty.
    return got_output || chunk.end ? 0 : LIBSSH2_ERROR_EAGAIN;
  });
  if (!read) return std::unexpected(read.error());
  return chunk;
}

std::optional<core::Error> Channel::Finish(std::string& std_out, std::string& std_err) {
  for (;;) {
    auto chunk = ReadSome();
    // Output gathered before the failure stays in the caller's strings.
    if (!chunk) return chunk.error();
    std_out += chunk->std_out;
    std_err += chunk->std_err;
    if (chunk->end) break;
  }
  // The exit status travels in a message of its own, which may come after the end of output.
  // Waiting for the close makes sure it has arrived before exitError looks.
  auto closed = connection_->Run(context_, [this] { return libssh2_channel_wait_closed(channel_); });
  if (!closed) return closed.error();
  return exitError();
}

void Channel::Shut() {
  // Set before the close, so that a writer taking the lock afterwards already sees it.
  shut_ = true;
  (void)connection_->Run(context_, [this] { return libssh2_channel_close(channel_); });
  connection_->WakeWaiters();
}

std::optional<core::Error> Channel::exitError() {
  std::optional<core::Error> error;
  (void)connection_->Run(context_, [this, &error] {
    char* signal = nullptr;
    std::size_t signal_length = 0;
    libssh2_channel_get_exit_signal(channel_, &signal, &signal_length, nullptr, nullptr, nullptr, nullptr);
    // The signal is looked at first because the library reports status 0 when the server sent
    // none, and a killed command would then pass for a success.
    if (signal != nullptr) {
      error = core::Errorf("Process exited with signal %s", std::string(signal, signal_length));
      // The library allocated the name, so it is freed through the same session, after its copy
      // into the error.
      libssh2_free(connection_->Session(), signal);
      return 0;
    }
    if (const int status = libssh2_channel_get_exit_status(channel_); status != 0) {
      error = core::Errorf("Process exited with status %d", status).WithExitStatus(status);
    }
    return 0;
  });
  return error;
}

}  // namespace mivra::ssh
