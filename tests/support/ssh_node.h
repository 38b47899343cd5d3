// Real sshd peers for tests: a server on loopback, and a node in network namespaces of its own.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/exec.h"
#include "core/go_format.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace mivra::testing {

inline constexpr const char* kSshd = "/usr/sbin/sshd";

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int FreeLoopbackPort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  int port = 0;
  if (::bind(probe, reinterpret_cast<sockaddr*>(&local), length) == 0 &&
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    port = ntohs(local.sin_port);
  }
  ::close(probe);
  return port;
}

// A client key and a host key made with ssh-keygen, with the file naming the client key as authorised.
class SshKeys {
 public:
  SshKeys() {
    if (::access(kSshd, X_OK) != 0 || ::access("/usr/bin/ssh-keygen", X_OK) != 0) {
      why_not_ = "sshd is not installed (apt-get install openssh-server)";
      return;
    }
    for (const auto& [name, type] : {std::pair{"client", "ecdsa"}, std::pair{"host", "ed25519"}}) {
      auto made = core::Local().Exec({"ssh-keygen", {"-q", "-t", type, "-m", "PEM", "-N", "", "-f", dir_ / name}});
      if (!made) {
        why_not_ = "ssh-keygen failed: " + made.error().Message();
        return;
      }
    }
    WriteFile(dir_ / "authorized_keys", ReadFile(dir_ / "client.pub"));
  }

  // Why the keys could not be made; empty when they were.
  [[nodiscard]] const std::string& WhyNot() const { return why_not_; }
  // The client's private key file's bytes.
  [[nodiscard]] std::string ClientKey() const { return ReadFile(dir_ / "client"); }
  // The path of the client's private key.
  [[nodiscard]] std::string ClientKeyFile() const { return dir_ / "client"; }
  // The host key file.
  [[nodiscard]] std::string HostKeyFile() const { return dir_ / "host"; }
  // The authorised keys file.
  [[nodiscard]] std::string AuthorizedKeysFile() const { return dir_ / "authorized_keys"; }

 private:
  ScratchDir dir_;
  std::string why_not_;
};

// One sshd process listening on `address`:`port`, optionally inside a named network namespace with its own host
// name; stopped when the object goes.
class SshServer {
 public:
  // Inside a network namespace, `setup` (shell commands) runs in the server's new mount namespace before it
  // starts; `extra_config` is appended to its configuration.
  SshServer(const SshKeys& keys, const std::string& address, int port, const std::string& netns = "",
            const std::string& hostname = "", const std::string& host_key = "", const std::string& setup = "",
            const std::string& extra_config = "") {
    const std::string config = dir_ / "sshd_config";
    WriteFile(config, core::Sprintf("Port %d\nListenAddress %s\nHostKey %s\nPidFile none\n"
                                    "PermitRootLogin prohibit-password\nAuthorizedKeysFile %s\n"
                                    "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                                    "StrictModes no\nLogLevel ERROR\n%s",
                                    port, address, host_key.empty() ? keys.HostKeyFile() : host_key,
                                    keys.AuthorizedKeysFile(), extra_config));
    ::mkdir("/run/sshd", 0755);
    std::vector<std::string> args = {kSshd, "-D", "-e", "-f", config};
    if (!netns.empty()) {
      const std::string sshd_line = std::string(kSshd) + " -D -e -f " + config;
      args = {"/usr/sbin/ip",
              "netns",
              "exec",
              netns,
              "/usr/bin/unshare",
              "--uts",
              "--mount",
              "/bin/sh",
              "-c",
              "hostname " + hostname + "; " + (setup.empty() ? "" : setup + " && ") + "exec " + sshd_line};
    }
    pid_ = spawn(args, dir_ / "sshd.log");
    const auto ready = core::Poll(core::Context::Background(), std::chrono::milliseconds(20), std::chrono::seconds(20),
                                  [&] { return listening(netns, port); });
    if (pid_ < 0 || ready != core::PollOutcome::Satisfied)
      why_not_ = "sshd did not start: " + ReadFile(dir_ / "sshd.log");
  }
  ~SshServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  // Why the server is not running; empty when it is.
  [[nodiscard]] const std::string& WhyNot() const { return why_not_; }

 private:
  static pid_t spawn(std::vector<std::string> args, const std::string& log) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  // Whether a listening TCP socket on `port` shows in the namespace.
  static bool listening(const std::string& netns, int port) {
    std::vector<std::string> args = {"-Hltn", core::Sprintf("sport = :%d", port)};
    core::Command command{"ss", args};
    if (!netns.empty()) command = {"ip", {"netns", "exec", netns, "ss", "-Hltn", core::Sprintf("sport = :%d", port)}};
    auto listed = core::Local().Exec(command);
    return listed && !listed->empty();
  }

  ScratchDir dir_;
  std::string why_not_;
  pid_t pid_ = -1;
};

// The test's side of the links to nodes: a network namespace of its own, so that the test reaches the nodes'
// addresses without touching the machine's network.
class TestSide {
 public:
  TestSide() : netns_(core::Sprintf("mivra-%d-test-%d", ::getpid(), next())) {
    // The test's side routes between the nodes' links.
    for (const core::Command& command :
         std::vector<core::Command>{{"ip", {"netns", "add", netns_}},
                                    {"ip", {"-n", netns_, "link", "set", "lo", "up"}},
                                    {"ip", {"netns", "exec", netns_, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}}}) {
      if (auto done = core::Local().Exec(command); !done) {
        why_not_ = "cannot set up the test's namespace with ip (iproute2): " + done.error().Message();
        return;
      }
    }
  }
  ~TestSide() { (void)core::Local().Exec({"ip", {"netns", "del", netns_}}); }
  TestSide(const TestSide&) = delete;
  TestSide& operator=(const TestSide&) = delete;

  // The namespace's name.
  [[nodiscard]] const std::string& Name() const { return netns_; }
  // Why the namespace is not there; empty when it is.
  [[nodiscard]] const std::string& WhyNot() const { return why_not_; }
  // Runs `body` on a thread inside the namespace (programs it starts run there too); false when the namespace
  // cannot be entered.
  bool Run(const std::function<void()>& body) const {
    bool entered = false;
    std::jthread([&] {
      const int ns = ::open(("/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
      ::close(ns);
      entered = true;
      body();
    });
    return entered;
  }

 private:
  static int next() {
    static std::atomic<int> count = 0;
    return ++count;
  }

  std::string netns_;
  std::string why_not_;
};

// A node: a network namespace with its own sshd, host name and mount namespace, linked to the test's side by a
// veth pair and routed through it to the other nodes. Addresses come from 198.18.0.0/15. In the node's mount
// namespace /etc, /usr/local and /tmp are overlays whose changes land in a directory of the node, and /root
// and /var/log are directories of the node; the stand-ins of tests/tools/cluster-node, when found, come
// first on its sessions' PATH as /usr/local/bin, recording into State().
class SshNode {
 public:
  // The node is `name`; `index` (1..250) picks its addresses 198.18.<index>.2 (node) and .1 (test side).
  // `environment` ("NAME=value") is given to every session on the node.
  SshNode(const SshKeys& keys, const TestSide& side, const std::string& name, int index,
          const std::vector<std::string>& environment = {})
      : node_ns_(core::Sprintf("mivra-%d-%s", ::getpid(), name)),
        address_(core::Sprintf("198.18.%d.2", index)),
        root_(core::Sprintf("/var/tmp/mivra-node-%d-%s", ::getpid(), name)) {
    const std::string test_ns = side.Name();
    const std::string link = core::Sprintf("veth%d", index);
    const std::string test_address = core::Sprintf("198.18.%d.1", index);
    const std::vector<core::Command> setup = {
        {"ip", {"netns", "add", node_ns_}},
        {"ip", {"-n", test_ns, "link", "add", link, "type", "veth", "peer", "name", "eth0", "netns", node_ns_}},
        {"ip", {"-n", test_ns, "link", "set", link, "up"}},
        {"ip", {"-n", test_ns, "addr", "add", test_address + "/24", "dev", link}},
        {"ip", {"-n", node_ns_, "link", "set", "lo", "up"}},
        {"ip", {"-n", node_ns_, "link", "set", "eth0", "up"}},
        {"ip", {"-n", node_ns_, "addr", "add", address_ + "/24", "dev", "eth0"}},
        {"ip", {"-n", node_ns_, "route", "add", "198.18.0.0/15", "via", test_address}},
    };
    for (const core::Command& command : setup) {
      if (auto done = core::Local().Exec(command); !done) {
        why_not_ = "cannot set up the node's namespace with ip (iproute2): " + done.error().Message();
        return;
      }
    }
    std::string mounts;
    for (const auto& [target, layer] : kOverlays) {
      std::filesystem::create_directories(root_ + "/" + layer);
      std::filesystem::create_directories(root_ + "/work/" + layer);
      mounts += core::Sprintf("mount -t overlay overlay -o lowerdir=%s,upperdir=%s/%s,workdir=%s/work/%s %s && ",
                              target, root_, layer, root_, layer, target);
    }
    for (const auto& [target, directory] : kBinds) {
      std::filesystem::create_directories(root_ + "/" + directory);
      mounts += core::Sprintf("mount --bind %s/%s %s && ", root_, directory, target);
    }
    std::filesystem::create_directories(root_ + "/root/.ssh");
    std::filesystem::create_directories(State());
    WriteFile(State() + "/address", address_ + "\n");
    std::string session_environment = "SetEnv MIVRA_NODE_STATE=" + State();
    for (const std::string& entry : environment) session_environment += " " + entry;
    if (const char* tools = std::getenv("MIVRA_TEST_TOOLS"); tools != nullptr) {
      std::filesystem::create_directories(root_ + "/usr-local/bin");
      std::filesystem::copy(
          std::string(tools) + "/cluster-node", root_ + "/usr-local/bin",
          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    }
    server_ = std::make_unique<SshServer>(keys, address_, 22, node_ns_, name, "",
                                          mounts + "echo $$ > " + root_ + "/pid", session_environment + "\n");
    why_not_ = server_->WhyNot();
  }
  ~SshNode() {
    server_.reset();
    (void)core::Local().Exec({"ip", {"netns", "del", node_ns_}});
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  SshNode(const SshNode&) = delete;
  SshNode& operator=(const SshNode&) = delete;

  // Why the node is not running; empty when it is.
  [[nodiscard]] const std::string& WhyNot() const { return why_not_; }
  // The node's address.
  [[nodiscard]] const std::string& IP() const { return address_; }
  // The node's address with port 22, as callers dial it.
  [[nodiscard]] std::string Address() const { return address_ + ":22"; }
  // The node's state directory, where its stand-ins record their calls ("calls").
  [[nodiscard]] std::string State() const { return root_ + "/state"; }
  // Where the node's own version of `inside` lives (a path under /etc, /usr/local, /tmp, /root or /var/log),
  // as the node changed it; other paths are the machine's own.
  [[nodiscard]] std::string Path(std::string_view inside) const {
    for (const auto& [target, layer] : kOverlays) {
      if (inside.starts_with(std::string(target) + "/"))
        return root_ + "/" + layer + std::string(inside.substr(std::string_view(target).size()));
    }
    for (const auto& [target, directory] : kBinds) {
      if (inside.starts_with(std::string(target) + "/"))
        return root_ + "/" + directory + std::string(inside.substr(std::string_view(target).size()));
    }
    return std::string(inside);
  }
  // The command line that runs `command` inside the node's network, mount and host name namespaces.
  [[nodiscard]] std::vector<std::string> Inside(const std::vector<std::string>& command) const {
    // The shell that set the namespaces up became the server.
    std::string pid = ReadFile(root_ + "/pid");
    while (pid.ends_with('\n')) pid.pop_back();
    std::vector<std::string> line = {"nsenter", "-t", pid, "-n", "-m", "-u", "--"};
    line.insert(line.end(), command.begin(), command.end());
    return line;
  }

 private:
  // Directories of the node seen through an overlay, and the layer that holds the node's changes.
  static constexpr std::pair<const char*, const char*> kOverlays[] = {
      {"/etc", "etc"}, {"/usr/local", "usr-local"}, {"/tmp", "tmp"}};
  // Directories of the node that replace the machine's.
  static constexpr std::pair<const char*, const char*> kBinds[] = {{"/root", "root"}, {"/var/log", "var-log"}};

  std::string node_ns_;
  std::string address_;
  std::string root_;
  std::string why_not_;
  std::unique_ptr<SshServer> server_;
};

}  // namespace mivra::testing
