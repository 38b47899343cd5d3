/*
 * Turns a bare host of a supported distribution into one with a running Docker engine and a
 * configured firewall. GetOsInstaller maps an OS id and version to an entry function, which runs
 * the matching worker through runEntry. The workers install prerequisites, bring up firewalld, add
 * Docker's repository, install the packages and finish by querying the engine. That order matters:
 * firewalld and the repository tools come from the prerequisites, and the packages from the added
 * repository. The swarm bridge is handled by a separate function, since it can be trusted only
 * once it exists.
 */
#include "install/os_installers.h"

#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/go_format.h"
#include "core/locale.h"
#include "core/logger.h"
#include "core/strings.h"
#include "docker/engine_client.h"
#include "host/systemctl.h"
#include "host/yum.h"
#include "install/supported_os.h"

namespace mivra::install {
namespace {

using core::Errorf;
using core::Result;
using Packages = std::vector<std::string>;

const Packages kOldDockerPackages = {"docker",           "docker-client", "docker-client-latest",
                                     "docker-common",    "docker-latest", "docker-latest-logrotate",
                                     "docker-logrotate", "docker-engine"};
// yum-utils provides yum-config-manager, which adds the repository on CentOS 7. The CentOS 8 list
// omits it because the repository is added through dnf there.
const Packages kCentOs7Prerequisites = {"yum-utils", "device-mapper-persistent-data", "lvm2", "firewalld"};
const Packages kCentOs8Prerequisites = {"device-mapper-persistent-data", "lvm2", "firewalld"};
// software-properties-common provides add-apt-repository, and apt-transport-https lets older apt
// versions read repositories over HTTPS.
const Packages kUbuntuPrerequisites = {"apt-transport-https",        "ca-certificates", "curl", "gnupg-agent",
                                       "software-properties-common", "firewalld"};
const Packages kDebianPrerequisites = {"apt-transport-https",        "ca-certificates", "curl", "gnupg2",
                                       "software-properties-common", "firewalld"};
const Packages kDockerPackages = {"docker-ce", "docker-ce-cli", "containerd.io"};

// Begins with a slash because it is appended directly to the package server's address.
constexpr std::string_view kCentOsRepository = "/linux/centos/docker-ce.repo";
constexpr std::string_view kFirewalldUnit = "firewalld.service";
constexpr std::string_view kDefaultSSHPort = "22";
// The bridge Docker creates on a swarm node to connect overlay networks with the host's own
// network.
constexpr std::string_view kDockerBridge = "docker_gwbridge";
// The longest the Docker packages may take to install on apt's distributions.
constexpr std::chrono::seconds kAptDockerInstallLimit{1800};

// How Docker comes to one apt distribution.
struct AptDistribution {
  // A reference, not a copy: the list must outlive the record. The records below refer to
  // constants of static lifetime.
  const Packages& prerequisites;
  std::string_view repository;  // the repository line after the server's address
  std::string_view key;         // the signing key's path on the server
};

// The word after the path is the release's code name and the last one the repository channel, so
// this line serves Ubuntu 18.04 packages from the stable channel.
const AptDistribution kUbuntu18{kUbuntuPrerequisites, "/linux/ubuntu bionic stable", "/linux/ubuntu/gpg"};
const AptDistribution kUbuntu20{kUbuntuPrerequisites, "/linux/ubuntu focal stable", "/linux/ubuntu/gpg"};
const AptDistribution kDebian10{kDebianPrerequisites, "/linux/debian buster stable", "/linux/debian/gpg"};

// Proves that the engine answers: it lists the running containers.
Result<void> checkDocker(const InstallHost& host) {
  // An installed package does not prove a working daemon, so a real request is made. An empty
  // container list is a success; only a failed connection or request is an error.
  auto client = docker::EngineClient::FromEnvironment();
  if (!client) return std::unexpected(Errorf("failed to check docker connection: %w", client.error()));
  auto containers = client->ContainerList(host.context, {}, false);
  if (!containers) return std::unexpected(Errorf("failed to check docker containers: %w", containers.error()));
  return {};
}

// Starts and enables Docker, then restarts it.
Result<void> startDocker(const InstallHost& host) {
  // Starting leaves a daemon that is already active untouched, so the restart makes sure that the
  // daemon in use was launched after the packages were installed.
  const std::vector<std::string> docker = {"docker"};
  if (auto started = host::SystemCtlStartAndEnable(*host.runner, docker); !started) return started;
  return host::SystemCtlRestart(*host.runner, docker);
}

// Replaces old Docker packages with Docker CE from Docker's yum repository and opens firewalld.
Result<void> installDockerOnCentOs7(const InstallHost& host) {
  core::CommandRunner& runner = *host.runner;
  // The distribution's older Docker packages conflict with docker-ce, so they have to go before
  // the installation.
  if (auto removed = host::YumRemove(runner, host.context, kOldDockerPackages); !removed) {
    return std::unexpected(Errorf("failed to remove old docker packages %q: %w", kOldDockerPackages, removed.error()));
  }
  if (auto installed = host::YumInstall(runner, host.context, kCentOs7Prerequisites); !installed) {
    return std::unexpected(
        Errorf("failed to install docker dependencies %q: %w", kCentOs7Prerequisites, installed.error()));
  }
  // firewalld has just arrived with the prerequisites. It is brought up before Docker is
  // installed, so Docker starts with the firewall already running.
  if (auto enabled = firewalldEnable(host); !enabled) {
    return std::unexpected(Errorf("failed to enable firewalld: %w", enabled.error()));
  }
  const std::string repository = host.package_server + std::string(kCentOsRepository);
  if (auto added = runner.Exec({"yum-config-manager", {"--add-repo", repository}}); !added) {
    return std::unexpected(Errorf("failed to add docker repo: %w", added.error()));
  }
  if (auto installed = host::YumInstall(runner, host.context, kDockerPackages); !installed) {
    return std::unexpected(Errorf("failed to install docker: %w", installed.error()));
  }
  if (auto started = startDocker(host); !started) return started;
  return checkDocker(host);
}

// Installs Docker CE from Docker's repository through dnf and opens firewalld.
Result<void> installDockerOnCentOs8(const InstallHost& host) {
  core::CommandRunner& runner = *host.runner;
  if (auto installed = host::DnfInstall(runner, host.context, kCentOs8Prerequisites); !installed) {
    return std::unexpected(
        Errorf("failed to install docker dependencies %s: %w", kCentOs8Prerequisites, installed.error()));
  }
  // Returned without a wrapper of its own; runEntry still adds the distribution's message.
  if (auto enabled = firewalldEnable(host); !enabled) return enabled;
  const std::string repository = host.package_server + std::string(kCentOsRepository);
  if (auto added = host::DnfAddRepo(runner, host.context, repository); !added) {
    return std::unexpected(Errorf("failed to add docker repo: %w", added.error()));
  }
  if (auto installed = host::DnfInstall(runner, host.context, kDockerPackages); !installed) {
    return std::unexpected(Errorf("failed to install docker: %w", installed.error()));
  }
  if (auto started = startDocker(host); !started) return started;
  return checkDocker(host);
}

// The apt distributions differ only in their prerequisites, repository line and key; Docker is left
// for the package's own scripts to start.
Result<void> installDockerWithApt(const InstallHost& host, const AptDistribution& distribution) {
  core::CommandRunner& runner = *host.runner;
  // Refreshes the package index first, since a stale one can point to prerequisite versions that
  // the mirrors no longer hold.
  if (auto updated = host::AptUpdate(runner, host.apt); !updated) {
    return std::unexpected(Errorf("failed to install docker dependencies: %w", updated.error()));
  }
  if (auto installed = host::AptInstall(runner, host.context, distribution.prerequisites, host.apt); !installed) {
    return std::unexpected(Errorf("failed to install docker dependencies: %w", installed.error()));
  }
  if (auto enabled = firewalldEnable(host); !enabled) return enabled;
  // apt checks a repository's index against known keys, so the key is added before the repository.
  // Otherwise the index refresh would find a signature it cannot verify.
  if (auto key = host::AptKeyAdd(runner, host.context, host.package_server + std::string(distribution.key)); !key) {
    return key;
  }
  // For Ubuntu 20 and a package server S this gives "deb [arch=amd64] S/linux/ubuntu focal
  // stable". The architecture is fixed, so only amd64 packages are taken from this repository.
  const std::string line = "deb [arch=amd64] " + host.package_server + std::string(distribution.repository);
  if (auto added = runner.Exec({"add-apt-repository", {line}}); !added) {
    return std::unexpected(Errorf("failed to add docker repository %q: %w", line, added.error()));
  }
  // The second refresh loads the new repository's index; without it apt would not know the Docker
  // CE packages.
  if (auto updated = host::AptUpdate(runner, host.apt); !updated) return updated;
  // Only this package installation gets the extra limit of 1800 s, or 30 minutes. The context is
  // derived from the host's, so cancelling that one still applies.
  const core::Context limited = host.context.WithTimeout(kAptDockerInstallLimit);
  if (auto installed = host::AptInstall(runner, limited, kDockerPackages, host.apt); !installed) {
    return std::unexpected(Errorf("failed to install docker packages %q: %w", kDockerPackages, installed.error()));
  }
  // With no explicit start on this path, this check is also what shows that the package's scripts
  // launched the daemon.
  return checkDocker(host);
}

// runEntry accepts a plain function pointer taking only the host, so these wrappers bind the
// distribution record.
Result<void> installDockerOnUbuntu18(const InstallHost& host) { return installDockerWithApt(host, kUbuntu18); }
Result<void> installDockerOnUbuntu20(const InstallHost& host) { return installDockerWithApt(host, kUbuntu20); }
Result<void> installDockerOnDebian10(const InstallHost& host) { return installDockerWithApt(host, kDebian10); }

// Runs a worker after its log line (when it has one) and wraps its failure.
Result<void> runEntry(const InstallHost& host, std::string_view log_line, std::string_view wrapping,
                      Result<void> (*worker)(const InstallHost&)) {
  if (!log_line.empty()) logger::Get().Infof("%s", log_line);
  // The wrapping text is used as a format and must contain one `%w` for the worker's error.
  if (auto installed = worker(host); !installed) return std::unexpected(Errorf(wrapping, installed.error()));
  return {};
}

// The entry that installs a distribution of this kind.
InstallOperation entryOf(InstallerKind kind) {
  // There is no default case, which lets the compiler warn when a new kind is added without an
  // entry.
  switch (kind) {
    case InstallerKind::CentOs7:
      return installOnCentOs7;
    case InstallerKind::CentOs8:
      return installOnCentOs8;
    case InstallerKind::Ubuntu18:
      return installOnUbuntu18;
    case InstallerKind::Ubuntu20:
      return installOnUbuntu20;
    case InstallerKind::Debian10:
      return installOnDebian10;
  }
  std::abort();  // every kind is listed above
}

// A whole number as strconv.Atoi reads it on a 64-bit host: an optional sign, then decimal digits.
Result<void> checkDecimal(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(Errorf("parsing %q: invalid syntax", text));
  }
  // from_chars accepts a minus but not a plus, so "+22" is parsed as "22" while "-5" gets its sign
  // back. Restoring the minus also matters at the limit: -9223372036854775808 fits in 64 bits, but
  // 9223372036854775808 does not.
  if (text.starts_with('-')) digits = text;
  std::int64_t value = 0;
  // The characters have been checked already, so the only failure left is a number too large for
  // 64 bits.
  if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc()) {
    return std::unexpected(Errorf("parsing %q: value out of range", text));
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> NetworkInterfaceNames() {
  struct Free {
    void operator()(struct if_nameindex* list) const { ::if_freenameindex(list); }
  };
  // The list belongs to the C library and is released on every path; the deleter is not called for
  // a null pointer.
  const std::unique_ptr<struct if_nameindex, Free> list(::if_nameindex());
  if (list == nullptr) return std::unexpected(core::SystemError("if_nameindex", errno));
  std::vector<std::string> names;
  // The array carries no length: an entry with index 0 marks its end. The names are copied because
  // the list is freed on return.
  for (const struct if_nameindex* entry = list.get(); entry->if_index != 0; ++entry) names.emplace_back(entry->if_name);
  return names;
}

Result<OsInstaller> GetOsInstaller(std::string_view id, std::string_view version) {
  const auto row = FindSupportedOs(id, version);
  if (!row) {
    return std::unexpected(
        core::Error(locale::Get().Sprintf("the current OS version is not supported: %q %q", id, version)));
  }
  // The texts are copied into the result, which therefore stands on its own. No post-installation
  // operation is set, so Installer::postInstall has nothing to run for these rows.
  return OsInstaller{std::string(row->OsName), std::string(row->MinVersion), std::string(row->MaxVersion),
                     entryOf(row->Installer), std::nullopt};
}

Result<void> installOnCentOs7(const InstallHost& host) {
  return runEntry(host, "Start installation on CentOS 7", "failed to install docker: %w", installDockerOnCentOs7);
}

Result<void> installOnCentOs8(const InstallHost& host) {
  return runEntry(host, "Start installation on CentOS 8", "failed to install docker: %w", installDockerOnCentOs8);
}

Result<void> installOnUbuntu18(const InstallHost& host) {
  return runEntry(host, "start installation on Ubuntu 18", "failed to install docker on Ubuntu 18: %w",
                  installDockerOnUbuntu18);
}

Result<void> installOnUbuntu20(const InstallHost& host) {
  return runEntry(host, "start installation on Ubuntu 20", "failed to install docker on Ubuntu 20: %w",
                  installDockerOnUbuntu20);
}

Result<void> installOnDebian10(const InstallHost& host) {
  // The empty log text makes runEntry skip the start message.
  return runEntry(host, "", "failed to install docker on Debian 10: %w", installDockerOnDebian10);
}

// The daemon is started first, and the rules are then added to it. An SSH session on a
// non-standard port could be cut off by the firewall, so that port is opened before the service
// rules.
Result<void> firewalldEnable(const InstallHost& host) {
  const std::vector<std::string> unit = {std::string(kFirewalldUnit)};
  if (auto started = host::SystemCtlStartAndEnable(*host.runner, unit); !started) return started;
  // An undetected port is only a warning, as when the installer is started from a local console,
  // where SSH_CONNECTION is not set.
  if (auto port = getSSHPort(); !port) {
    logger::Get().Warnf("SSH port was not detected: %s", port.error());
  } else if (auto opened = firewalldAllowCustomSSHPort(host, *port); !opened) {
    // If the port cannot be opened, firewalld is stopped again so that the operator is not locked
    // out. The original error is returned even when stopping fails too.
    if (auto stopped = host::SystemCtlStop(*host.runner, unit); !stopped) {
      logger::Get().Warnf("failed to stop firewalld: %s", stopped.error());
    }
    return opened;
  }
  return firewalldAllowDockerServices(host);
}

Result<void> firewalldAllowDockerServices(const InstallHost& host) {
  // The amqp services cover the broker's plain and TLS ports. http is needed for the ACME
  // challenge on port 80 as well as for web traffic.
  auto added =
      host::firewalld::AddService(*host.runner, host.context, {"amqp", "amqps", "https", "http"}, host.firewalld);
  if (!added) return std::unexpected(Errorf("failed to add services to firewallde: %w", added.error()));
  return {};
}

Result<std::string> getSSHPort() {
  const char* variable = std::getenv("SSH_CONNECTION");
  const std::string connection = variable != nullptr ? variable : "";
  // sshd sets the variable to client address, client port, server address and server port. From "A
  // 51000 B 2222" the fourth piece, "2222", is the port this host listens on. An unset variable is
  // treated as empty and fails the count.
  const std::vector<std::string> pieces = core::Split(connection, ' ');
  if (pieces.size() < 4) {
    return std::unexpected(
        Errorf("failed to get SSH port from env variable SSH_CONNECTION=%q: less than 4 values", connection));
  }
  const std::string_view port = core::TrimSpace(pieces[3]);
  if (auto number = checkDecimal(port); !number) {
    return std::unexpected(
        Errorf("failed to get SSH port from env variable SSH_CONNECTION=%q: %w", connection, number.error()));
  }
  return std::string(port);
}

Result<void> firewalldAllowCustomSSHPort(const InstallHost& host, const std::string& port) {
  // firewalld's default public zone already admits the ssh service on port 22, so no rule is
  // needed. The comparison is on text, not on numbers.
  if (port == kDefaultSSHPort) return {};
  if (auto added = host::firewalld::AddPublicPort(*host.runner, host.context, {port}, host.firewalld); !added) {
    return std::unexpected(Errorf("failed to add custom SSH port to firewall: %w", added.error()));
  }
  return {};
}

Result<void> firewalldAllowDockerBridge(const InstallHost& host) {
  auto interfaces = host.interfaces();
  if (!interfaces) return std::unexpected(Errorf("failed to get list of network interfaces: %w", interfaces.error()));
  // Without the bridge there is nothing to trust, so the function logs this and succeeds. The name
  // must match exactly.
  if (std::ranges::find(*interfaces, kDockerBridge) == interfaces->end()) {
    logger::Get().Infof("docker bridge %q not found", kDockerBridge);
    return {};
  }
  const std::string bridge(kDockerBridge);
  // firewalld's trusted zone accepts all traffic, so connections arriving through the bridge are
  // not filtered by the zone the other interfaces use.
  if (auto added = host::firewalld::AddTrustedInterface(*host.runner, host.context, {bridge}, host.firewalld); !added) {
    return std::unexpected(Errorf("failed to add interface %q to firewalld trusted zone: %w", bridge, added.error()));
  }
  return {};
}

}  // namespace mivra::install
