// How the cluster reaches its nodes: a shell on each node, opened by a replaceable dialer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "ssh/ssh.h"

namespace mivra::cluster {

// A root shell on one node, safe to use from several tasks at once.
class RemoteShell {
 public:
  virtual ~RemoteShell() = default;
  // Runs `command` through the node's login shell; the output is kept on failure too.
  virtual ssh::ExecOutcome Exec(std::string_view command) = 0;
  // Copies the local file to `remote_path` on the node, giving it `mode` ("0644").
  virtual core::Result<void> CopyFile(const std::string& local_path, const std::string& remote_path,
                                      std::string_view mode) = 0;
};

// Opens a shell on the server at `address` (host:port) as root with the private key's bytes.
using Dialer =
    std::function<core::Result<std::shared_ptr<RemoteShell>>(std::string_view address, std::string_view private_key)>;

// Dials over SSH, checking host keys against root's known-hosts file.
core::Result<std::shared_ptr<RemoteShell>> DialSsh(std::string_view address, std::string_view private_key);

// How nodes are connected and where this server records their names.
struct Connector {
  Dialer dial = DialSsh;                  // opens a node's shell
  std::string hosts_file = "/etc/hosts";  // gains one "IP hostname" line per connected node
};

}  // namespace mivra::cluster
