// A private RabbitMQ broker serving AMQP over TLS on a free loopback port, with its own node name,
// Erlang cookie, port mapper, data and log directories under a scratch directory. Its certificate is
// issued by a test CA for "localhost" and 127.0.0.1. Every process is stopped by PID.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/go_format.h"
#include "support/files.h"
#include "support/pebble.h"
#include "support/scratch_dir.h"
#include "unit/net/net_test_support.h"

extern char** environ;

namespace mivra::testing {

class RabbitBroker {
 public:
  static constexpr const char* kServer = "/usr/lib/rabbitmq/bin/rabbitmq-server";
  static constexpr const char* kControl = "/usr/lib/rabbitmq/bin/rabbitmqctl";
  static constexpr const char* kPortMapper = "/usr/bin/epmd";
  static constexpr const char* kUser = "ap_broker1";
  static constexpr const char* kPassword = "Broker2Secret3xy";

  // Writes the configuration and certificates and starts the port mapper and the broker.
  RabbitBroker() {
    if (::access(kServer, X_OK) != 0 || ::access(kControl, X_OK) != 0 || ::access(kPortMapper, X_OK) != 0) {
      why_not_ = "rabbitmq-server is not installed (apt-get install rabbitmq-server)";
      return;
    }
    const TestIdentity ca = MakeCa("Mivra Broker Test CA");
    const TestIdentity server = MakeCertificate("localhost", "DNS:localhost,IP:127.0.0.1", &ca);
    ca_file_ = WriteFile(dir_ / "ca.pem", ca.certificate_pem);
    certificate_file_ = WriteFile(dir_ / "cert.pem", server.certificate_pem);
    WriteFile(dir_ / "key.pem", server.key_pem);
    // A restart binds the same ports again.
    port_ = FreeFixedTcpPort();
    const std::uint16_t mapper_port = FreeFixedTcpPort();
    const std::uint16_t distribution_port = FreeFixedTcpPort();
    node_ = core::Sprintf("rabbit-%d-%d@localhost", ::getpid(), port_);
    WriteFile(dir_ / "rabbitmq.conf",
              core::Sprintf("listeners.tcp = none\nlisteners.ssl.1 = 127.0.0.1:%d\n"
                            "ssl_options.cacertfile = %s\nssl_options.certfile = %s\nssl_options.keyfile = %s\n"
                            "ssl_options.verify = verify_none\nssl_options.fail_if_no_peer_cert = false\n"
                            "default_user = %s\ndefault_pass = %s\nloopback_users = none\n",
                            port_, ca_file_, certificate_file_, dir_ / "key.pem", kUser, kPassword));
    WriteFile(dir_ / "advanced.config", "[].\n");
    WriteFile(dir_ / "enabled_plugins", "[].\n");
    WriteFile(dir_ / "rabbitmq-env.conf", "");
    std::filesystem::create_directories(dir_ / "home");
    environment_ = {
        "HOME=" + (dir_ / "home"),
        "RABBITMQ_CONF_ENV_FILE=" + (dir_ / "rabbitmq-env.conf"),
        "RABBITMQ_CONFIG_FILE=" + (dir_ / "rabbitmq.conf"),
        "RABBITMQ_ADVANCED_CONFIG_FILE=" + (dir_ / "advanced.config"),
        "RABBITMQ_ENABLED_PLUGINS_FILE=" + (dir_ / "enabled_plugins"),
        "RABBITMQ_MNESIA_BASE=" + (dir_ / "mnesia"),
        "RABBITMQ_LOG_BASE=" + (dir_ / "log"),
        "RABBITMQ_NODENAME=" + node_,
        "RABBITMQ_DIST_PORT=" + std::to_string(distribution_port),
        "ERL_EPMD_ADDRESS=127.0.0.1",
        "ERL_EPMD_PORT=" + std::to_string(mapper_port),
        "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-kernel inet_dist_use_interface {127,0,0,1}",
    };
    mapper_pid_ =
        spawn(kPortMapper, {"-address", "127.0.0.1", "-port", std::to_string(mapper_port)}, dir_ / "epmd.log");
    Start();
  }

  ~RabbitBroker() {
    Stop();
    if (mapper_pid_ > 0) {
      ::kill(mapper_pid_, SIGTERM);
      ::waitpid(mapper_pid_, nullptr, 0);
    }
  }
  RabbitBroker(const RabbitBroker&) = delete;
  RabbitBroker& operator=(const RabbitBroker&) = delete;

  // Starts the broker (again) and waits until its TLS port accepts connections: about 10 s on an idle
  // machine, and more than 90 s were seen with the machine's processors taken by builds.
  void Start() {
    server_pid_ = spawn(kServer, {}, dir_ / "server.log");
    const auto ready = core::Poll(core::Context::Background(), std::chrono::milliseconds(200), std::chrono::minutes(4),
                                  [this] { return !running() || accepts(port_); });
    if (ready != core::PollOutcome::Satisfied || !running()) {
      why_not_ = "rabbitmq-server did not start; its output:\n" + ReadFile(dir_ / "server.log");
    }
  }

  // Stops the broker and waits for it to end.
  void Stop() {
    if (server_pid_ <= 0) return;
    ::kill(server_pid_, SIGTERM);
    ::waitpid(server_pid_, nullptr, 0);
    server_pid_ = -1;
  }

  // Runs rabbitmqctl against this node; returns its standard output.
  std::string Control(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-n", node_});
    const std::string output = dir_ / "rabbitmqctl.out";
    const pid_t pid = spawn(kControl, std::move(args), output);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return ReadFile(output);
  }

  // Why the broker is not running; empty when it is.
  [[nodiscard]] const std::string& WhyNot() const { return why_not_; }
  // The TLS port on 127.0.0.1.
  [[nodiscard]] std::uint16_t Port() const { return port_; }
  // The broker's own certificate.
  [[nodiscard]] const std::string& CertificateFile() const { return certificate_file_; }
  // The CA that issued the broker's certificate.
  [[nodiscard]] const std::string& CaFile() const { return ca_file_; }
  // A directory for the test's own files.
  [[nodiscard]] const ScratchDir& Dir() const { return dir_; }

 private:
  // Whether the broker process is still alive.
  [[nodiscard]] bool running() {
    if (server_pid_ <= 0) return false;
    if (::waitpid(server_pid_, nullptr, WNOHANG) != server_pid_) return true;
    server_pid_ = -1;
    return false;
  }

  // Whether something accepts TCP connections on 127.0.0.1:`port`.
  static bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = ConnectToLoopback(fd, port) == 0;
    ::close(fd);
    return connected;
  }

  // Starts `program` with `args` in the broker's environment, its output in `log`.
  pid_t spawn(const std::string& program, std::vector<std::string> args, const std::string& log) const {
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environment_;
    for (char** variable = environ; *variable != nullptr; ++variable) env.emplace_back(*variable);
    std::vector<char*> envp;
    for (std::string& variable : env) envp.push_back(variable.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  ScratchDir dir_;
  std::string why_not_;
  std::string ca_file_;
  std::string certificate_file_;
  std::string node_;
  std::vector<std::string> environment_;
  std::uint16_t port_ = 0;
  pid_t mapper_pid_ = -1;
  pid_t server_pid_ = -1;
};

}  // namespace mivra::testing
