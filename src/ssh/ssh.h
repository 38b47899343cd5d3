// SSH connections to other servers: dialling as root with one key, running commands, copying files.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/exec.h"

namespace mivra::ssh {

// One authenticated connection as root, shared by concurrent calls; open until the last owner lets go.
class Connection;

// The known-hosts file of the user running the program (for root, /root/.ssh/known_hosts).
std::string DefaultKnownHostsPath();

// How Dial tries to connect.
struct DialOptions {
  std::string known_hosts = DefaultKnownHostsPath();                   // where host keys are checked and recorded
  std::chrono::milliseconds deadline{std::chrono::seconds(10)};        // no attempt starts after this
  std::chrono::milliseconds beat{500};                                 // pause before each attempt
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(3)};  // TCP connect limit of one attempt
  std::chrono::milliseconds keep_alive{std::chrono::seconds(5)};       // period of the keep-alive request
};

// Connects to `address` (host:port) as root with the unencrypted private key `private_key` (its file's bytes),
// retrying refused and unreachable attempts on every beat until the deadline.
core::Result<std::shared_ptr<Connection>> Dial(std::string_view address, std::string_view private_key,
                                               const DialOptions& options = {});

// What a remote command printed (standard output and error together) and why it failed, if it did.
struct ExecOutcome {
  std::string output;                // kept on failure too
  std::optional<core::Error> error;  // start failure or non-zero exit status
};

// Runs `command` through root's login shell on the connection's server.
ExecOutcome Exec(Connection& connection, std::string_view command);

// Copies `local_path` to `remote_path` on the server with the remote scp sink, giving it `mode` ("0644").
core::Result<void> CopyFile(Connection& connection, const std::string& local_path, const std::string& remote_path,
                            std::string_view mode);

// The command line that runs `command` through a POSIX shell with every word single-quoted.
std::string QuoteCommand(const core::Command& command);

// Starts host programs on a connection's server, so that a node's commands go through the same runner interface.
class SshRunner final : public core::CommandRunner {
 public:
  // A runner over the shared connection.
  explicit SshRunner(std::shared_ptr<Connection> connection);

  core::RunOutcome Execute(const core::Context& context, const core::Input& input,
                           const std::vector<std::string>& extra_env, const core::LogFunction& log,
                           const core::Command& command) override;
  core::CapturedRun Capture(const core::Context& context, const core::Command& command) override;

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace mivra::ssh
