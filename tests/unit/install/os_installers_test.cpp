/*
 * Checks the installers that prepare a Linux host for Docker: the commands each distribution runs,
 * the firewall set-up between them, and the choice of installer by system name and version. The
 * fixture replaces the outside world piece by piece: shims record commands, a loopback server
 * hands out signing keys, and environment variables steer the code to that server, to an absent
 * Docker socket and to an SSH session. Since no engine answers, a full installer run is expected
 * to end in an error at its final Docker check, and the tests use that error's prefix to see how
 * far it got.
 */
#include "install/os_installers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "net/http_server.h"
#include "support/missing_peer.h"
#include "support/shims.h"
#include "support/test_log.h"
#include "unit/net/net_test_support.h"

namespace mivra::install {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Lines = std::vector<std::string>;

// The two keys differ so that a test can tell which one was downloaded and passed on.
constexpr std::string_view kUbuntuKey = "ubuntu signing key\n";
constexpr std::string_view kDebianKey = "debian signing key\n";
// The four fields are client address, client port, server address and server port; only the last
// one, 2222, is the port to open.
constexpr std::string_view kSSHOn2222 = "192.0.2.10 51022 192.0.2.1 2222";

// Whether the program log holds `message` as a line of the level whose badge is `level` ("INFO", "WARN").
bool logged(std::string_view level, std::string_view message) {
  std::istringstream log(testing::TestLogContents());
  for (std::string line; std::getline(log, line);) {
    // The "] " in front ties the message to the end of the line's prefix, so a longer message that
    // merely ends in the same words does not count.
    if (line.find(level) != std::string::npos && line.ends_with("] " + std::string(message))) return true;
  }
  return false;
}

// Appends the lines of `tail` to `head`.
Lines operator+(Lines head, const Lines& tail) {
  // `head` is a copy, so shared lists such as kFirewallOpened can be joined repeatedly without
  // being changed.
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The installers against recording shims, a running firewalld, Docker's package server on loopback and
// an engine socket that does not exist.
class OsInstallersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MIVRA_REQUIRE_PEER(testing::ShimsMissing());
    testing::ClearTestLog();
    root_ = fs::path(testing::TestLogDirectory()).parent_path() / "os-installers";
    fs::create_directories(root_);

    auto started = net::HttpServer::Start({}, [](const net::ServerRequest& request) {
      if (request.target == "/linux/ubuntu/gpg") return net::ServerResponse{200, {}, std::string(kUbuntuKey)};
      if (request.target == "/linux/debian/gpg") return net::ServerResponse{200, {}, std::string(kDebianKey)};
      // A request for any other path gets a 404, so a wrong key address shows up as a failed
      // download and not as a wrong key.
      return net::ServerResponse{404, {}, "404 page not found\n"};
    });
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    package_server_ = std::move(*started);
    // The port is known only once the server runs, so the environment variable is set after the
    // start and the expected command lines are built from this address.
    server_url_ = "http://127.0.0.1:" + std::to_string(package_server_->Port());
    package_server_env_.emplace("MIVRA_DOCKER_PACKAGE_SERVER", server_url_);
    // The socket file is not created, so Docker calls fail at once and do not reach an engine that
    // may run on the test machine.
    docker_host_.emplace("DOCKER_HOST", "unix://" + (root_ / "docker.sock").string());
    ssh_connection_.emplace("SSH_CONNECTION", std::string(kSSHOn2222));

    host_ = InstallHost{};
    host_.runner = &runner_;
    host_.apt.os_release = (root_ / "no-os-release").string();
    host_.firewalld.command_path = (root_ / "firewall-cmd").string();
    // Creates an empty file, so that the configured firewall-cmd path exists. The firewall-cmd
    // lines that the tests compare come from the shim's record.
    std::ofstream(host_.firewalld.command_path);
    // Reports any unit it is asked about as active, without asking systemd, so firewalld looks as
    // if it were running.
    host_.firewalld.unit_status = [](const core::Context&, std::string_view name) -> core::Result<host::UnitStatus> {
      host::UnitStatus status;
      status.Name = name;
      status.ActiveState = "active";
      return status;
    };
  }
  void TearDown() override {
    // The server goes first, while the fixture's other members still exist. The reset does nothing
    // if SetUp stopped before a server was started.
    package_server_.reset();
    fs::remove_all(root_);
  }

  // The shim calls since the last look.
  std::vector<testing::ShimCall> newCalls() {
    // The shims give the full list of calls each time, and seen_ counts those already handed out.
    // With 14 calls at the first look and 20 at the second, the first 14 are erased, 6 are
    // returned and seen_ becomes 20.
    auto calls = shims_.Calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(seen_));
    seen_ += calls.size();
    return calls;
  }
  // The lines of the shim calls since the last look.
  Lines newLines() {
    Lines lines;
    // Goes through newCalls and so moves the same counter: calls fetched by one of the two methods
    // are not seen again by the other.
    for (const auto& call : newCalls()) lines.push_back(call.Line());
    return lines;
  }

  testing::Shims shims_;
  core::LocalRunner runner_;
  fs::path root_;
  std::unique_ptr<net::HttpServer> package_server_;
  std::string server_url_;
  // The overrides are optional because their values are known only in SetUp, while a member
  // without a default would need its value at construction.
  std::optional<testing::ScopedEnv> package_server_env_;
  std::optional<testing::ScopedEnv> docker_host_;
  std::optional<testing::ScopedEnv> ssh_connection_;
  InstallHost host_;
  std::size_t seen_ = 0;
};

// firewalld started and opened for an SSH session on port 2222.
const Lines kFirewallOpened = {
    "systemctl start firewalld.service",
    "systemctl enable firewalld.service",
    "firewall-cmd --zone=public --add-port=2222/tcp --add-port=2222/udp",
    "firewall-cmd --permanent --zone=public --add-port=2222/tcp --add-port=2222/udp",
    "firewall-cmd --add-service=amqp --add-service=amqps --add-service=https --add-service=http",
    "firewall-cmd --permanent --add-service=amqp --add-service=amqps --add-service=https --add-service=http",
};

TEST_F(OsInstallersTest, EachDistributionRunsItsCommandsThenChecksDocker) {
  const std::string docker_packages = "docker-ce docker-ce-cli containerd.io";
  const Lines docker_started = {"systemctl start docker", "systemctl enable docker", "systemctl restart docker"};
  const Lines ubuntu_prerequisites = {
      "apt-get -yq update",
      "apt-get -yq install apt-transport-https ca-certificates curl gnupg-agent software-properties-common firewalld"};
  // Builds the four commands that add a Docker repository on an apt system. The second update is
  // needed because the package list fetched earlier does not know the new repository yet.
  const auto apt_repository = [&](const std::string& line) {
    return Lines{"apt-key add -", "add-apt-repository deb [arch=amd64] " + server_url_ + line, "apt-get -yq update",
                 "apt-get -yq install " + docker_packages};
  };
  struct Case {
    std::string name;
    InstallOperation entry;
    Lines commands;
    std::string_view key;  // what apt-key reads, when the distribution uses apt
    std::string_view log_line;
    std::string_view wrapping;
  };
  // In each row the prerequisites come first, as they bring in firewalld, then the firewall is
  // opened, and only then is the Docker repository added. The two CentOS rows end with the
  // commands for the docker service, while the apt rows expect none.
  const std::vector<Case> cases = {
      {"CentOS 7", installOnCentOs7,
       Lines{"yum --assumeyes remove docker docker-client docker-client-latest docker-common docker-latest "
             "docker-latest-logrotate docker-logrotate docker-engine",
             "yum --assumeyes install yum-utils device-mapper-persistent-data lvm2 firewalld"} +
           kFirewallOpened +
           Lines{"yum-config-manager --add-repo " + server_url_ + "/linux/centos/docker-ce.repo",
                 "yum --assumeyes install " + docker_packages} +
           docker_started,
       "", "Start installation on CentOS 7", "failed to install docker: "},
      {"CentOS 8 and AlmaLinux 8", installOnCentOs8,
       Lines{"dnf --assumeyes install device-mapper-persistent-data lvm2 firewalld"} + kFirewallOpened +
           Lines{"dnf --assumeyes config-manager --add-repo " + server_url_ + "/linux/centos/docker-ce.repo",
                 "dnf --assumeyes install " + docker_packages} +
           docker_started,
       "", "Start installation on CentOS 8", "failed to install docker: "},
      {"Ubuntu 18", installOnUbuntu18,
       ubuntu_prerequisites + kFirewallOpened + apt_repository("/linux/ubuntu bionic stable"), kUbuntuKey,
       "start installation on Ubuntu 18", "failed to install docker on Ubuntu 18: "},
      {"Ubuntu 20", installOnUbuntu20,
       ubuntu_prerequisites + kFirewallOpened + apt_repository("/linux/ubuntu focal stable"), kUbuntuKey,
       "start installation on Ubuntu 20", "failed to install docker on Ubuntu 20: "},
      {"Debian 10", installOnDebian10,
       Lines{"apt-get -yq update",
             "apt-get -yq install apt-transport-https ca-certificates curl gnupg2 "
             "software-properties-common firewalld"} +
           kFirewallOpened + apt_repository("/linux/debian buster stable"),
       kDebianKey, "", "failed to install docker on Debian 10: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, since the Debian row checks that no "installation on" line exists and
    // would otherwise find those of the rows before it.
    testing::ClearTestLog();
    auto installed = c.entry(host_);
    ASSERT_FALSE(installed.has_value());
    // No engine listens here, so every worker gets as far as its last step, the Docker check.
    EXPECT_THAT(installed.error().Message(),
                StartsWith(std::string(c.wrapping) + "failed to check docker containers: "));
    Lines lines;
    // Works on the calls and not just their lines, because the input given to apt-key is not part
    // of the line.
    for (const auto& call : newCalls()) {
      lines.push_back(call.Line());
      if (call.program == "apt-key") {
        // "apt-key add -" reads the key from standard input, so this proves that the key was
        // fetched from the right path and piped through whole.
        EXPECT_EQ(call.input, c.key);
      }
    }
    EXPECT_THAT(lines, ElementsAreArray(c.commands));
    if (!c.log_line.empty()) {
      EXPECT_TRUE(logged("INFO", c.log_line));
    } else {
      // The Debian installer logs no start message, and the test pins that down.
      EXPECT_THAT(testing::TestLogContents(), Not(HasSubstr("installation on")));
    }
  }
}

TEST_F(OsInstallersTest, DockerCheckNamesWhatFailed) {
  struct Case {
    std::string docker_host;
    std::string error;
  };
  // The first address has a scheme that cannot be turned into a Docker connection, so the check
  // fails before any request. The second is well formed but leads to a missing socket, so it fails
  // when the containers are listed.
  for (const Case& c : {Case{"ftp://127.0.0.1:2375", "failed to check docker connection: "},
                        Case{"unix://" + (root_ / "docker.sock").string(), "failed to check docker containers: "}}) {
    SCOPED_TRACE(c.docker_host);
    // Overrides the fixture's value for this pass only.
    const testing::ScopedEnv docker_host("DOCKER_HOST", c.docker_host);
    auto installed = installOnDebian10(host_);
    ASSERT_FALSE(installed.has_value());
    EXPECT_THAT(installed.error().Message(), StartsWith("failed to install docker on Debian 10: " + c.error));
  }
}

TEST_F(OsInstallersTest, FirewallOpensTheSSHPortOfTheSession) {
  const Lines started = {"systemctl start firewalld.service", "systemctl enable firewalld.service"};
  const Lines services = {
      "firewall-cmd --add-service=amqp --add-service=amqps --add-service=https --add-service=http",
      "firewall-cmd --permanent --add-service=amqp --add-service=amqps --add-service=https --add-service=http"};
  struct Case {
    std::optional<std::string> ssh_connection;
    Lines commands;
    std::string warning;
  };
  // Port 22 adds no port rule of its own, so only the services are opened. A missing variable
  // leads to the same commands plus a warning: an unknown SSH port must not stop the set-up.
  const std::vector<Case> cases = {
      {std::string(kSSHOn2222), kFirewallOpened, ""},
      {"192.0.2.10 51022 192.0.2.1 22", started + services, ""},
      {std::nullopt, started + services,
       "SSH port was not detected: failed to get SSH port from env variable SSH_CONNECTION=\"\": less than 4 values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ssh_connection.value_or("no SSH_CONNECTION"));
    testing::ClearTestLog();
    // The variable is set or removed directly because one case needs it to be absent, which is not
    // the same as giving it some value.
    if (c.ssh_connection) {
      ::setenv("SSH_CONNECTION", c.ssh_connection->c_str(), 1);
    } else {
      ::unsetenv("SSH_CONNECTION");
    }
    ASSERT_TRUE(firewalldEnable(host_).has_value());
    EXPECT_THAT(newLines(), ElementsAreArray(c.commands));
    if (c.warning.empty()) {
      EXPECT_THAT(testing::TestLogContents(), Not(HasSubstr("WARN")));
    } else {
      EXPECT_TRUE(logged("WARN", c.warning));
    }
  }
}

TEST(GetSSHPortTest, ReadsTheServerPortOfSSHConnection) {
  struct Case {
    std::string connection;
    core::Result<std::string> port;
  };
  // Gives the error half of a result, so that expected ports and expected failures fit in one
  // table.
  const auto failure = [](std::string_view message) { return std::unexpected(core::Error(std::string(message))); };
  const Case cases[] = {
      {"192.0.2.10 51022 192.0.2.1 2222", "2222"},
      {"192.0.2.10 51022 192.0.2.1 2222\n", "2222"},
      {"192.0.2.10 51022 192.0.2.1",
       failure("failed to get SSH port from env variable SSH_CONNECTION=\"192.0.2.10 51022 192.0.2.1\": "
               "less than 4 values")},
      {"192.0.2.10  51022 192.0.2.1 22",
       failure("failed to get SSH port from env variable SSH_CONNECTION=\"192.0.2.10  51022 192.0.2.1 22\": "
               "parsing \"192.0.2.1\": invalid syntax")},
      {"192.0.2.10 51022 192.0.2.1 99999999999999999999",
       failure("failed to get SSH port from env variable SSH_CONNECTION=\"192.0.2.10 51022 192.0.2.1 "
               "99999999999999999999\": parsing \"99999999999999999999\": value out of range")},
      {"192.0.2.10 51022 192.0.2.1 ssh",
       failure("failed to get SSH port from env variable SSH_CONNECTION=\"192.0.2.10 51022 192.0.2.1 ssh\": "
               "parsing \"ssh\": invalid syntax")},
  };
  for (const Case& c : cases) {
    const testing::ScopedEnv connection("SSH_CONNECTION", c.connection);
    auto port = getSSHPort();
    // Comparing the outcome first makes the accesses below valid, as both sides then hold a value
    // or both hold an error.
    ASSERT_EQ(port.has_value(), c.port.has_value()) << c.connection;
    if (port) {
      EXPECT_EQ(*port, *c.port);
    } else {
      EXPECT_EQ(port.error().Message(), c.port.error().Message());
    }
  }
}

TEST_F(OsInstallersTest, FailingSSHPortRuleLeavesFirewalldStopped) {
  // The session is on port 2222, so the first firewall-cmd call is the one for the SSH port, and
  // that is the call that fails.
  shims_.SetExits("firewall-cmd", {1});
  shims_.SetExits("systemctl", {0, 0, 1});  // start and enable succeed, stop fails
  auto installed = installOnCentOs7(host_);
  ASSERT_FALSE(installed.has_value());
  // The prefixes read from the outside in: the installer, the firewall step, then the rule that
  // failed.
  EXPECT_THAT(installed.error().Message(), StartsWith("failed to install docker: failed to enable firewalld: "
                                                      "failed to add custom SSH port to firewall: "));
  const Lines lines = shims_.Lines();
  ASSERT_FALSE(lines.empty());
  // After the failed rule the firewall is stopped, since leaving it up without the SSH port could
  // lock the session out. The stop fails here as well, but that is only logged and the returned
  // error stays the first one.
  EXPECT_EQ(lines.back(), "systemctl stop firewalld.service");
  // No repository command means the installer gave up before it reached Docker.
  EXPECT_THAT(lines, Not(Contains(StartsWith("yum-config-manager"))));
  EXPECT_TRUE(
      logged("WARN",
             "failed to stop firewalld: failed to execute 'systemctl stop firewalld.service': failed "
             "\"systemctl stop firewalld.service\" with stdErr: \"\", stdOut: \"\", exitStatus: exit status 1"));
}

TEST_F(OsInstallersTest, GetOsInstallerPicksTheRowAndItsEntry) {
  struct Case {
    std::string id, version;
    std::string min, max;
    std::string first_command;  // tells the CentOS entries apart
    std::string wrapping;       // tells the others apart
  };
  // Versions are matched by range: "7.9.2009" falls between 7 and 7.99. AlmaLinux has a row under
  // its own name but shares the commands and the error prefix of CentOS 8.
  const Case cases[] = {
      {"centos", "7.9.2009", "7", "7.99", "yum --assumeyes remove", "failed to install docker: "},
      {"centos", "8", "8", "8.99", "dnf --assumeyes install", "failed to install docker: "},
      {"almalinux", "8.5", "8", "8.99", "dnf --assumeyes install", "failed to install docker: "},
      {"ubuntu", "18.04", "18.00", "18.05", "apt-get -yq update", "failed to install docker on Ubuntu 18: "},
      {"ubuntu", "20.04", "20.00", "20.05", "apt-get -yq update", "failed to install docker on Ubuntu 20: "},
      {"debian", "10", "10.00", "10.99", "apt-get -yq update", "failed to install docker on Debian 10: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.version);
    auto installer = GetOsInstaller(c.id, c.version);
    ASSERT_TRUE(installer.has_value()) << installer.error().Message();
    EXPECT_EQ(installer->OsName, c.id);
    EXPECT_EQ(installer->MinVersion, c.min);
    EXPECT_EQ(installer->MaxVersion, c.max);
    EXPECT_FALSE(installer->PostInstall.has_value());
    // The entry is identified by running it: neither check is enough alone, as the CentOS rows
    // share an error prefix and the apt rows share a first command.
    auto installed = installer->InstallFunc(host_);
    ASSERT_FALSE(installed.has_value());
    EXPECT_THAT(installed.error().Message(), StartsWith(c.wrapping));
    const Lines lines = newLines();
    // front() on an empty list would be undefined, so the test has to stop here if nothing ran.
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.front(), StartsWith(c.first_command));
  }
}

TEST(GetOsInstallerTest, UnsupportedVersionIsNamed) {
  // The message is compared word for word, so the language is fixed. This test has no fixture to
  // do it.
  const testing::ScopedEnv lang("LANG", "C.UTF-8");
  // 21.04 lies above both Ubuntu ranges, 18.00 to 18.05 and 20.00 to 20.05, so a known system name
  // alone is not enough.
  auto installer = GetOsInstaller("ubuntu", "21.04");
  ASSERT_FALSE(installer.has_value());
  EXPECT_EQ(installer.error().Message(), "the current OS version is not supported: \"ubuntu\" \"21.04\"");
}

TEST_F(OsInstallersTest, DockerBridgeIsTrustedWhenTheHostHasIt) {
  struct Case {
    std::string name;
    core::Result<std::vector<std::string>> interfaces;
    std::vector<int> firewall_exits;
    Lines commands;
    std::string error;  // empty on success
  };
  // The rule is set twice, first for the running firewall and then permanently, so that it holds
  // now and after a reload. When the first call is refused, the second is not sent, which is why
  // the last case expects only the front line.
  const Lines trusted = {"firewall-cmd --zone=trusted --add-interface=docker_gwbridge",
                         "firewall-cmd --zone=trusted --add-interface=docker_gwbridge --permanent"};
  const std::vector<Case> cases = {
      {"bridge present", std::vector<std::string>{"lo", "eth0", "docker_gwbridge"}, {}, trusted, ""},
      {"no bridge", std::vector<std::string>{"lo", "eth0", "docker0"}, {}, {}, ""},
      {"interfaces unreadable",
       std::unexpected(core::Error("if_nameindex: Too many open files")),
       {},
       {},
       "failed to get list of network interfaces: if_nameindex: Too many open files"},
      {"firewall refuses",
       std::vector<std::string>{"docker_gwbridge"},
       {1},
       {trusted.front()},
       "failed to add interface \"docker_gwbridge\" to firewalld trusted zone: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ClearTestLog();
    shims_.SetExits("firewall-cmd", c.firewall_exits);
    // The lambda refers to the current case and replaces the host's interface list, so it may be
    // used only within this pass of the loop.
    host_.interfaces = [&c] { return c.interfaces; };
    auto trusted_bridge = firewalldAllowDockerBridge(host_);
    EXPECT_THAT(newLines(), ElementsAreArray(c.commands));
    if (c.error.empty()) {
      EXPECT_TRUE(trusted_bridge.has_value()) << trusted_bridge.error().Message();
    } else {
      ASSERT_FALSE(trusted_bridge.has_value());
      EXPECT_THAT(trusted_bridge.error().Message(), StartsWith(c.error));
    }
    // Checks both directions: the line must appear when the bridge is absent, and must not appear
    // when the bridge exists or the interfaces could not be read.
    EXPECT_EQ(logged("INFO", "docker bridge \"docker_gwbridge\" not found"), c.name == "no bridge");
  }
}

TEST(NetworkInterfaceNamesTest, ListsTheLoopbackInterface) {
  // Asks the real machine, without shims or a fixture, and relies only on "lo", the usual name of
  // the loopback interface on Linux.
  auto names = NetworkInterfaceNames();
  ASSERT_TRUE(names.has_value()) << names.error().Message();
  EXPECT_THAT(*names, Contains("lo"));
}

}  // namespace
}  // namespace mivra::install
