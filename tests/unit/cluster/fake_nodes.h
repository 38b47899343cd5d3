// Nodes without SSH: a dialer that hands out scripted shells, or refuses as an unreachable or
// wrongly keyed server would.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cluster/remote_shell.h"
#include "core/files.h"

namespace mivra::testing {

// A file a fake node received: where from, where to, its mode and its content at the time.
struct FakeCopy {
  std::string local_path;
  std::string remote_path;
  std::string mode;
  std::string content;
  bool operator==(const FakeCopy&) const = default;
};

// A node's shell: answers "hostname" with its name, "ls" with missing disks as failures, and records
// every command and every file copied to it; chosen commands fail.
class FakeShell final : public cluster::RemoteShell {
 public:
  FakeShell(std::string hostname, std::vector<std::string> missing_disks)
      : hostname_(std::move(hostname)), missing_disks_(std::move(missing_disks)) {}

  ssh::ExecOutcome Exec(std::string_view command) override {
    std::lock_guard lock(mutex_);
    commands_.emplace_back(command);
    if (command == "hostname") return {.output = hostname_ + "\n", .error = std::nullopt};
    if (command.starts_with("ls ")) {
      for (const std::string& disk : missing_disks_) {
        if (command.find(disk) == std::string_view::npos) continue;
        std::string output = "ls: cannot access '" + disk + "': No such file or directory\n";
        return {.output = output,
                .error = core::Errorf("failed to ssh execute %q: %s: %s", command, output, "exit status 2")};
      }
      return {.output = "", .error = std::nullopt};
    }
    if (command.starts_with("fail ")) return failure(command, "echoed " + std::string(command));
    for (const auto& [prefix, output] : failing_) {
      if (command.starts_with(prefix)) return failure(command, output);
    }
    return {.output = "done", .error = std::nullopt};
  }

  // Commands beginning with `prefix` fail with exit status 1, printing `output`.
  void FailOn(const std::string& prefix, const std::string& output) {
    std::lock_guard lock(mutex_);
    failing_.emplace_back(prefix, output);
  }

  core::Result<void> CopyFile(const std::string& local_path, const std::string& remote_path,
                              std::string_view mode) override {
    auto content = core::ReadFile(local_path);
    if (!content) return std::unexpected(content.error());
    std::lock_guard lock(mutex_);
    copies_.push_back({local_path, remote_path, std::string(mode), std::move(*content)});
    return {};
  }

  // Every command run so far.
  std::vector<std::string> Commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  // Every file copied so far.
  std::vector<FakeCopy> Copies() {
    std::lock_guard lock(mutex_);
    return copies_;
  }

 private:
  static ssh::ExecOutcome failure(std::string_view command, const std::string& output) {
    return {.output = output,
            .error = core::Errorf("failed to ssh execute %q: %s: %s", command, output, "Process exited with status 1")
                         .WithExitStatus(1)};
  }

  std::string hostname_;
  std::vector<std::string> missing_disks_;
  std::mutex mutex_;
  std::vector<std::string> commands_;
  std::vector<FakeCopy> copies_;
  std::vector<std::pair<std::string, std::string>> failing_;
};

// Servers by address ("IP:22"): a shell, or the error dialling them gives. Unknown addresses refuse.
class FakeNetwork {
 public:
  // A reachable node named `hostname` at `ip`, lacking `missing_disks`.
  std::shared_ptr<FakeShell> Add(const std::string& ip, const std::string& hostname,
                                 std::vector<std::string> missing_disks = {}) {
    auto shell = std::make_shared<FakeShell>(hostname, std::move(missing_disks));
    shells_[ip + ":22"] = shell;
    return shell;
  }
  // A node at `ip` that refuses the key.
  void RefuseKey(const std::string& ip) {
    errors_.insert_or_assign(ip + ":22",
                             core::Error("ssh: handshake failed: ssh: unable to authenticate, attempted methods "
                                         "[none publickey], no supported methods remain"));
  }

  // A dialer over these servers; addresses dialled are recorded.
  cluster::Dialer Dialer() {
    return
        [this](std::string_view address, std::string_view key) -> core::Result<std::shared_ptr<cluster::RemoteShell>> {
          dialled_.emplace_back(address);
          keys_.emplace_back(key);
          if (auto error = errors_.find(std::string(address)); error != errors_.end())
            return std::unexpected(error->second);
          if (auto shell = shells_.find(std::string(address)); shell != shells_.end()) return shell->second;
          return std::unexpected(
              core::Errorf("failed to connect to %q: dial tcp %s: connect: connection refused", address, address));
        };
  }

  // The addresses dialled, in order.
  const std::vector<std::string>& Dialled() const { return dialled_; }
  // The keys handed to the dialer, in order.
  const std::vector<std::string>& Keys() const { return keys_; }

 private:
  std::map<std::string, std::shared_ptr<FakeShell>> shells_;
  std::map<std::string, core::Error> errors_;
  std::vector<std::string> dialled_;
  std::vector<std::string> keys_;
};

}  // namespace mivra::testing
