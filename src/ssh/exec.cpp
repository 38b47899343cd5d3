/*
 * Runs commands and copies files over a shared SSH connection, with a new channel for each
 * operation. Exec merges the two output streams, reads them to the end and puts the output into
 * the error if the command fails. CopyFile starts scp as a receiver on the remote side and feeds
 * it from a second thread, while the calling thread reads its output and exit. That thread is
 * joined before its result is read or the file and channel are closed.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "core/close_wrapper.h"
#include "core/go_format.h"
#include "core/unique_fd.h"
#include "ssh/channel.h"
#include "ssh/ssh.h"

namespace mivra::ssh {
namespace {

// The session's end of the remote command's standard input, closed through CloseWrapper.
class StdinPipe {
 public:
  explicit StdinPipe(Channel& channel) : channel_(&channel) {}
  // Gives the end of input the shape of a Close, which lets core::CloseWrapper handle it like a
  // file or a channel.
  core::Result<void> Close() { return channel_->EndInput(); }

 private:
  // Not owned: the channel must outlive the pipe and the writer thread that closes it.
  Channel* channel_;
};

// Writes the SCP stream of one file to the sink's standard input: header line, content, end mark.
core::Result<void> writeScpStream(Channel& channel, int file, std::string_view mode, std::int64_t size,
                                  const std::string& name) {
  // Mode 0644, size 1200 and name app.conf give "C0644 1200 app.conf" and a newline. The receiver
  // counts off exactly that many content bytes, so the size must match what follows.
  if (auto written = channel.Write(core::Sprintf("C%s %d %s\n", mode, size, name)); !written) {
    return std::unexpected(core::Errorf("failed to write to remote stdin: %w", written.error()));
  }
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t count = ::read(file, buffer.data(), buffer.size());
    // A signal interrupted the read before any data came, so it is simply repeated.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      return std::unexpected(
          core::Errorf("failed to copy data to remote stdin pipe: %w", core::SystemError("read", errno)));
    }
    if (count == 0) break;
    if (auto written = channel.Write(std::string_view(buffer.data(), static_cast<std::size_t>(count))); !written) {
      return std::unexpected(core::Errorf("failed to copy data to remote stdin pipe: %w", written.error()));
    }
  }
  // The length is given because a view made from "\0" alone would be empty, and Write would send
  // nothing.
  if (auto written = channel.Write(std::string_view("\0", 1)); !written) {
    return std::unexpected(core::Errorf("failed to write EOF to remote stdin pipe: %w", written.error()));
  }
  return {};
}

}  // namespace

ExecOutcome Exec(Connection& connection, std::string_view command) {
  auto channel = Channel::Open(connection, core::Context::Background());
  if (!channel) return {"", core::Errorf("failed to start new ssh session: %w", channel.error())};
  // Done before the command starts, so that its earliest error output is merged as well.
  channel->MergeStandardError();
  ExecOutcome outcome;
  std::optional<core::Error> failure;
  if (auto started = channel->Exec(command); !started) {
    failure = started.error();
  } else {
    std::string no_stderr;
    failure = channel->Finish(outcome.output, no_stderr);
  }
  // The output is repeated in the message because it usually says why the command failed, while
  // the wrapped error may only say "Process exited with status 2".
  if (failure) outcome.error = core::Errorf("failed to ssh execute %q: %s: %w", command, outcome.output, *failure);
  core::CloseWrapper(*channel);
  return outcome;
}

core::Result<void> CopyFile(Connection& connection, const std::string& local_path, const std::string& remote_path,
                            std::string_view mode) {
  auto channel = Channel::Open(connection, core::Context::Background());
  if (!channel) return std::unexpected(core::Errorf("failed to open new session: %w", channel.error()));
  core::UniqueFd file(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) {
    return std::unexpected(
        core::Errorf("failed to open input file %s: %w", local_path, core::SystemError("open " + local_path, errno)));
  }
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0) {
    return std::unexpected(core::Errorf("failed to get input file info %s: %w", local_path,
                                        core::SystemError("stat " + local_path, errno)));
  }
  // /opt/app/run.sh splits into the directory /opt/app, which scp is told to write to, and the
  // name run.sh, which goes into the header line.
  const std::filesystem::path remote(remote_path);
  const std::string directory = remote.parent_path().string();
  const std::string name = remote.filename().string();

  StdinPipe stdin_pipe(*channel);
  std::string sink_output;
  std::string no_stderr;
  std::optional<core::Error> remote_error;
  if (auto started = channel->Exec("/usr/bin/scp -t " + directory); !started) remote_error = started.error();

  // Only the writer sets its result; it is read after the writer has ended.
  core::Result<void> written;
  {
    // Declared inside this block so that the closing brace joins it. After that `written` is final
    // and nothing uses the file or the channel any more.
    std::jthread writer;
    if (!remote_error) {
      // Writing and reading have to run side by side: a receiver that fails early is noticed by
      // Finish even while the writer is waiting to send.
      writer = std::jthread([&] {
        written = writeScpStream(*channel, file.Get(), mode, info.st_size, name);
        // Also done after a failed write: the receiver waits for more input until it sees the end,
        // and Finish would wait with it.
        core::CloseWrapper(stdin_pipe);
      });
      remote_error = channel->Finish(sink_output, no_stderr);
    }
    // A failed sink ends the writer's stream, so that its remaining writes fail at once.
    if (remote_error) channel->Shut();
  }
  core::CloseWrapper(file, *channel);
  // The remote error goes first, since a failed write is often only its consequence, for instance
  // "ssh: session closed" after Shut.
  if (remote_error) return std::unexpected(*remote_error);
  return written;
}

}  // namespace mivra::ssh
