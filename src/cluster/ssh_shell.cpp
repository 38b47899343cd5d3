/*
 * Implements RemoteShell over SSH by handing each call to the ssh functions with the one
 * connection the shell holds. DialSsh opens that connection first, so a shell exists only after a
 * successful dial.
 */
#include "cluster/remote_shell.h"

namespace mivra::cluster {
namespace {

// A shell over one SSH connection.
class SshShell final : public RemoteShell {
 public:
  explicit SshShell(std::shared_ptr<ssh::Connection> connection) : connection_(std::move(connection)) {}

  ssh::ExecOutcome Exec(std::string_view command) override { return ssh::Exec(*connection_, command); }
  core::Result<void> CopyFile(const std::string& local_path, const std::string& remote_path,
                              std::string_view mode) override {
    return ssh::CopyFile(*connection_, local_path, remote_path, mode);
  }

 private:
  // Held for the shell's whole life, since both calls dereference it without a check.
  std::shared_ptr<ssh::Connection> connection_;
};

}  // namespace

core::Result<std::shared_ptr<RemoteShell>> DialSsh(std::string_view address, std::string_view private_key) {
  auto connection = ssh::Dial(address, private_key);
  if (!connection) return std::unexpected(connection.error());
  return std::make_shared<SshShell>(std::move(*connection));
}

}  // namespace mivra::cluster
