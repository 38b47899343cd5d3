// A private ACME test server: pebble with pebble-challtestsrv as its DNS server, which answers
// every name with 127.0.0.1, so that pebble validates challenges against answer servers on this
// machine. Everything listens on loopback ports picked free; both programs are stopped by PID.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/go_format.h"
#include "net/dns.h"
#include "net/http_client.h"
#include "support/files.h"
#include "support/missing_peer.h"
#include "support/scratch_dir.h"
#include "unit/net/net_test_support.h"

extern char** environ;

namespace mivra::testing {

// A port of `type` (SOCK_STREAM or SOCK_DGRAM) free on all IPv4 interfaces when asked; 0 on failure.
inline std::uint16_t FreePortOf(int type, std::uint16_t wanted = 0) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(wanted);
  socklen_t length = sizeof address;
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (fd >= 0) ::close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

// A TCP port free on all interfaces, for an answer server that listens on all of them.
inline std::uint16_t FreeTcpPort() { return FreePortOf(SOCK_STREAM); }

// A TCP port free now and below the kernel's ephemeral range (32768 and up), for a server that must bind it
// again after a restart: an ephemeral port may meanwhile be taken by any test's outgoing connection or
// port-0 listener. 0 on failure.
inline std::uint16_t FreeFixedTcpPort() {
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> ports(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto wanted = static_cast<std::uint16_t>(ports(random));
    if (FreePortOf(SOCK_STREAM, wanted) == wanted) return wanted;
  }
  return 0;
}

// A port free for both TCP and UDP (a DNS server listens on both).
inline std::uint16_t FreeDnsPort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::uint16_t port = FreePortOf(SOCK_DGRAM);
    if (port != 0 && FreePortOf(SOCK_STREAM, port) == port) return port;
  }
  return 0;
}

// pebble and its DNS server, running from construction to destruction.
class Pebble {
 public:
  static constexpr const char* kPebble = "/usr/bin/pebble";
  static constexpr const char* kChallengeServer = "/usr/bin/pebble-challtestsrv";

  // Starts both programs; pebble validates HTTP-01 on `http_port` and TLS-ALPN-01 on `tls_port`.
  Pebble(std::uint16_t http_port, std::uint16_t tls_port) {
    if (::access(kPebble, X_OK) != 0 || ::access(kChallengeServer, X_OK) != 0) {
      why_not_ = "pebble is not installed (apt-get install pebble)";
      return;
    }
    const TestIdentity ca = MakeCa("Mivra Pebble Listener CA");
    const TestIdentity listener = MakeCertificate("localhost", "DNS:localhost,IP:127.0.0.1", &ca);
    ca_file_ = WriteFile(dir_ / "listener-ca.pem", ca.certificate_pem);
    listener_file_ = WriteFile(dir_ / "listener.pem", listener.certificate_pem);
    WriteFile(dir_ / "listener.key", listener.key_pem);

    const std::uint16_t dns_port = FreeDnsPort();
    const std::uint16_t dns_management_port = FreeTcpPort();
    port_ = FreeTcpPort();
    management_port_ = FreeTcpPort();
    WriteFile(
        dir_ / "pebble.json",
        core::Sprintf(R"({"pebble": {"listenAddress": "127.0.0.1:%d", "managementListenAddress": "127.0.0.1:%d",)"
                      R"( "certificate": "%s", "privateKey": "%s", "httpPort": %d, "tlsPort": %d,)"
                      R"( "ocspResponderURL": "", "externalAccountBindingRequired": false}})",
                      port_, management_port_, dir_ / "listener.pem", dir_ / "listener.key", http_port, tls_port));

    dns_pid_ = spawn(kChallengeServer,
                     {"-dns01", core::Sprintf("127.0.0.1:%d", dns_port), "-http01", "", "-https01", "", "-tlsalpn01",
                      "", "-management", core::Sprintf("127.0.0.1:%d", dns_management_port), "-defaultIPv6", ""},
                     {}, dir_ / "challtestsrv.log");
    pebble_pid_ =
        spawn(kPebble,
              {"-config", dir_ / "pebble.json", "-dnsserver", core::Sprintf("127.0.0.1:%d", dns_port), "-strict=false"},
              {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=0"}, dir_ / "pebble.log");
    const std::string dns_management = core::Sprintf("http://127.0.0.1:%d/", dns_management_port);
    const auto ready =
        core::Poll(core::Context::Background(), std::chrono::milliseconds(50), std::chrono::seconds(20),
                   [&] { return answers(dns_management) && resolves(dns_port) && answers(DirectoryUrl()); });
    if (ready != core::PollOutcome::Satisfied) {
      why_not_ = "pebble did not start; its log:\n" + ReadFile(dir_ / "pebble.log") + "\nchalltestsrv's log:\n" +
                 ReadFile(dir_ / "challtestsrv.log");
    }
  }

  ~Pebble() {
    for (const pid_t pid : {pebble_pid_, dns_pid_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  Pebble(const Pebble&) = delete;
  Pebble& operator=(const Pebble&) = delete;

  // Why the server is not running; empty when it is.
  [[nodiscard]] const std::string& WhyNot() const { return why_not_; }
  // The ACME directory URL.
  [[nodiscard]] std::string DirectoryUrl() const { return core::Sprintf("https://127.0.0.1:%d/dir", port_); }
  // The CA that signed the listener's certificate: what SSL_CERT_FILE must name for a client to trust pebble.
  [[nodiscard]] const std::string& ListenerCaFile() const { return ca_file_; }
  // The root that issued certificates chain to, in PEM, fetched from the management port.
  [[nodiscard]] std::string RootsPem() const {
    return get(core::Sprintf("https://127.0.0.1:%d/roots/0", management_port_));
  }
  // The scratch directory of this server, for the test's own files.
  [[nodiscard]] const ScratchDir& Dir() const { return dir_; }

 private:
  // Starts `program` with `args`, extra environment variables and its output in `log`.
  static pid_t spawn(const std::string& program, std::vector<std::string> args, std::vector<std::string> env,
                     const std::string& log) {
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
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

  // The body of a GET that trusts pebble's listener certificate; empty on failure.
  [[nodiscard]] std::string get(const std::string& url) const {
    const net::HttpClient client(
        {.request_timeout = std::chrono::seconds(5), .pinned_certificate_file = listener_file_});
    auto response = client.Do(core::Context::Background(), {"GET", url, {}, ""});
    return response && response->status == 200 ? response->body : "";
  }

  // Whether the DNS server on `port` answers a query (its TCP and UDP listeners start apart from the rest).
  [[nodiscard]] static bool resolves(std::uint16_t port) {
    return net::LookupHostIpv4(core::Context::Background(), "127.0.0.1", "ready.test",
                               {.port = port, .timeout = std::chrono::milliseconds(200)})
        .has_value();
  }

  // Whether anything answers a GET of `url` (any status).
  [[nodiscard]] bool answers(const std::string& url) const {
    const net::HttpClient client(
        {.request_timeout = std::chrono::seconds(1), .pinned_certificate_file = listener_file_});
    return client.Do(core::Context::Background(), {"GET", url, {}, ""}).has_value();
  }

  ScratchDir dir_;
  std::string why_not_;
  std::string ca_file_;
  std::string listener_file_;
  std::uint16_t port_ = 0;
  std::uint16_t management_port_ = 0;
  pid_t dns_pid_ = -1;
  pid_t pebble_pid_ = -1;
};

}  // namespace mivra::testing
