// The installation from a prepared host to a deployed stack with its update service.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cert/acme_client.h"
#include "cert/self_signed.h"
#include "config/config_dump.h"
#include "config/config_file.h"
#include "config/validate.h"
#include "core/disk_space.h"
#include "core/exec.h"
#include "core/file_tree.h"
#include "core/files.h"
#include "core/go_format.h"
#include "core/logger.h"
#include "core/settings.h"
#include "core/unique_fd.h"
#include "docker/images.h"
#include "docker/stack.h"
#include "docker/stack_template.h"
#include "docker/swarm.h"
#include "host/systemctl.h"
#include "host/systemd.h"
#include "install/cloud_init.h"
#include "install/installer.h"
#include "telemetry/analytics.h"
#include "telemetry/crash_report.h"
#include "update/self_update.h"

namespace mivra::install {
namespace {

// Free space the installation needs in the main directory.
constexpr std::uint64_t kRequiredFreeSpace = 209715200;
// The swarm's listen address on a single server.
constexpr const char* kSwarmListenAddress = "127.0.0.1";
// The probe stack: its name and file.
constexpr const char* kProbeStackName = "probe";
constexpr const char* kProbeStackFile = "/tmp/probe.yml";
// The broker image the probe stack runs, under the registry base.
constexpr const char* kProbeImage = "/rabbitmq:3.8.0-management-alpine";
// The name of the program's copy in the binary directory.
constexpr const char* kInstallerCopyName = "installer";
// The port the ACME service's HTTP-01 validation reaches.
constexpr int kHttp01Port = 80;

// Logs why a step stopped the installation and hands its error back.
core::Result<void> stop(const char* format, const core::Error& cause) {
  logger::Get().Errorf(format, cause);
  return std::unexpected(cause);
}

// Copies the executable `from` to `to` whole or not at all, executable by everyone; a running copy at
// `to` keeps running from its old file.
core::Result<void> copyExecutable(const std::string& from, const std::string& to) {
  // The descriptor closes itself on every return path, and O_CLOEXEC keeps it out of programs
  // started meanwhile.
  core::UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.Valid()) return std::unexpected(core::SystemError("open " + from, errno));
  return core::WriteFileAtomic(
      to, 0755, [&](int fd) { return core::CopyContent(source.Get(), fd, from, to); }, core::ModeRule::Always);
}

}  // namespace

core::Result<void> Installer::InstallByEmailAndHostname(const std::string& email, const std::string& hostname) {
  // Sent before the hostname is checked, so runs that fail validation are reported too.
  telemetry::Send(telemetry::EventInstallationStarted(hostname, email));
  if (auto valid = config::ValidateHostname(Host.context, hostname); !valid) return valid;
  auto conf = config::NewConfig();
  if (!conf) return std::unexpected(core::Errorf("failed to install: failed to get new config: %w", conf.error()));
  // The entry carries only the e-mail. An empty administrator list would make prepareCertificate
  // skip the ACME request, which takes its contact address from the first entry.
  conf->Admins.push_back(config::User{.AuthLink = "", .Email = email, .Password = ""});
  conf->App.Host = hostname;
  // Written before the installation starts so that the error below can name a file holding this
  // generated configuration. selfUpdate hands the same kind of file to `-install-by`.
  auto temporary = config::SaveToTmpFile(*conf);
  if (!temporary) return std::unexpected(core::Errorf("failed to create temporary config: %w", temporary.error()));
  if (auto installed = InstallBy(*conf); !installed) {
    return std::unexpected(core::Errorf("failed to install by config %q: %w", *temporary, installed.error()));
  }
  return {};
}

// Most steps end the run on failure, but a failed self-update or cloud-init wait is only logged.
// Nothing undoes earlier steps when a later one fails. The engine must be installed before the
// swarm is initialized, and the swarm must exist before either stack is deployed.
core::Result<void> Installer::InstallBy(const config::Config& configuration) {
  auto& log = logger::Get();
  // The provisioning file is read and validated before anything on the host changes, so a bad file
  // fails early. Apply is set only once validation has passed.
  if (!PostConfigPath.empty()) {
    auto read = provision::ReadPostInstallConfig(PostConfigPath);
    if (!read) return std::unexpected(core::Errorf("failed to read post install config: %w", read.error()));
    PostConfig = std::move(*read);
    if (auto valid = PostConfig.Validate(); !valid) {
      return std::unexpected(core::Errorf("failed to validate post install config: %w", valid.error()));
    }
    PostConfig.Apply = true;
  }
  // Later steps read Conf, not the argument, so it must be filled before selfUpdate, which takes
  // the update channel from it and writes it out for the new program.
  Conf = config::Update(configuration);
  log.Infof("install by config: %s", config::DetailedForm(Conf));

  // When an update is installed and its run reports no error, selfUpdate ends the process and
  // never returns here. Getting past this block means there was no update, the attempt failed with
  // a warning, or updating was switched off.
  if (UpdateInstaller) {
    if (auto updated = selfUpdate(); !updated) log.Warnf("failed to perform self-update: %s", updated.error());
  }
  telemetry::Send(telemetry::EventInstallationInstallerSelfUpdateSuccessful());

  // The requirement is 200 * 1024 * 1024 = 209715200 bytes, that is 200 MiB. This check and the
  // next one come before the directories are created.
  if (auto space = core::CheckFreeDiskSpace({{Conf.App.MainDir, kRequiredFreeSpace}}); !space) return space;
  if (isAlreadyInstalled()) {
    log.Errorf("already installed");
    return std::unexpected(core::Errorf("%s already installed, uninstall first", "MIVRA"));
  }
  if (auto made = CreateApplicationDirectories(); !made) {
    return stop("failed to create application directories: %s", made.error());
  }
  if (auto made = Conf.PrepareStackStorageDirectories(); !made)
    return stop("failed to create storage: %s", made.error());
  // On a first boot cloud-init may still be using the package manager, so the wait precedes the
  // package steps. With the default waits, 180 s at one status run per 5 s gives about 36 tries,
  // after which the installation goes on regardless.
  if (auto waited = waitForCloudInit(Waits.cloud_init_limit); !waited) {
    log.Errorf("failed to wait for cloud init: %s", waited.error());
  }
  if (auto installed = installDependencies(); !installed) {
    return stop("failed to install dependencies: %s", installed.error());
  }
  telemetry::Send(telemetry::EventInstallationInstallDependenciesSuccessful());

  if (auto swarm = docker::SwarmInit(kSwarmListenAddress); !swarm)
    return stop("failed to init swarm: %s", swarm.error());
  // Runs between the swarm's creation and the real deployment, so the firewall already trusts the
  // swarm bridge, if there is one, when the real services start.
  if (auto probed = probeStack(); !probed) {
    return std::unexpected(core::Errorf("failed to probe stack %w", probed.error()));
  }
  if (auto keys = Conf.PrepareLaravelPassportKeys(); !keys) {
    return stop("failed to prepare laravel passport key pair: %s", keys.error());
  }
  if (auto generated = generateStackFile(); !generated) {
    return stop("failed to generate stack file: %s", generated.error());
  }
  if (auto pulled = pullDockerImages(); !pulled) return stop("failed to pull docker images: %s", pulled.error());
  telemetry::Send(telemetry::EventInstallationPullImagesSuccessful());

  // Must precede the deployment: the ACME challenge needs port 80, which no service of this stack
  // can be occupying yet. The firewall was opened for http during installDependencies.
  if (auto prepared = prepareCertificate(); !prepared) {
    return stop("failed to prepare certificate: %s", prepared.error());
  }
  if (auto deployed = docker::StackDeploy(*Host.runner, Conf.Docker.StackName, Conf.Docker.StackFilePath); !deployed) {
    return stop("failed to deploy docker stack: %s", deployed.error());
  }
  telemetry::Send(telemetry::EventInstallationStackDeploySuccessful());

  // This file is also what isAlreadyInstalled looks for. Saving it only after a successful
  // deployment lets a run that failed earlier be repeated, while from here on a new run is
  // refused.
  if (auto saved = config::SaveConfig(Conf.App.ConfigFile, Conf); !saved) {
    return stop("failed to save config: %s", saved.error());
  }
  if (auto registered = registerUpdateService(); !registered) {
    return stop("failed to register update service: %s", registered.error());
  }
  if (auto done = postInstall(); !done) return stop("failed to execute post-actions: %s", done.error());
  // Returns nothing, so problems in the finishing phase cannot turn the installation into a
  // failure.
  installationFinished();
  return {};
}

// The configuration file is the only marker consulted; containers, directories or services left on
// the host do not count. A failing stat of whatever cause is taken as no installation.
bool Installer::isAlreadyInstalled() const {
  struct stat status {};
  if (::stat(Conf.App.ConfigFile.c_str(), &status) != 0) return false;
  logger::Get().Infof("existed installation found at %q", Conf.App.ConfigFile);
  return true;
}

core::Result<void> Installer::CreateApplicationDirectories() const {
  for (const std::string& directory : {Conf.App.MainDir, Conf.App.BinDir, Conf.App.ConfigDir}) {
    if (auto made = core::CreateIfNotExists(directory, 0755); !made) return made;
  }
  return {};
}

core::Result<void> Installer::waitForCloudInit(std::chrono::milliseconds limit) const {
  return WaitForCloudInit(*Host.runner, Host.context, Waits.cloud_init_interval, limit);
}

// An unsupported distribution surfaces here as the lookup's error, before any package is touched.
core::Result<void> Installer::installDependencies() const {
  auto row = GetOsInstaller(Conf.Os.Id, Conf.Os.VersionId);
  if (!row) return std::unexpected(row.error());
  return row->InstallFunc(Host);
}

// The image is pulled first so that the deployment does not have to wait for a download. The
// bridge is looked up while the probe stack is deployed, and the stack is removed afterwards. A
// missing bridge is not an error.
core::Result<void> Installer::probeStack() const {
  if (auto pulled = docker::PullImage(Host.context, config::DockerRepoBase() + kProbeImage); !pulled) return pulled;
  if (auto written = core::WriteFileAtomic(kProbeStackFile, 0644, docker::StackProbe()); !written) return written;
  if (auto deployed = docker::StackDeploy(*Host.runner, kProbeStackName, kProbeStackFile); !deployed) {
    return std::unexpected(core::Errorf("failed to deploy probe stack: %w", deployed.error()));
  }
  if (auto trusted = firewalldAllowDockerBridge(Host); !trusted) return trusted;
  if (auto removed = docker::StackRemove(*Host.runner, kProbeStackName); !removed) {
    return std::unexpected(core::Errorf("failed to remove probe stack: %w", removed.error()));
  }
  return {};
}

core::Result<void> Installer::generateStackFile() const {
  return docker::GenerateStackFile(Conf.Docker.StackFilePath, docker::BindConfigToStackValues(Conf));
}

core::Result<void> Installer::pullDockerImages() const {
  const config::DockerConfig& images = Conf.Docker;
  // The list holds pointers because an initializer list of strings would copy each name.
  for (const std::string* image :
       {&images.ImageApi, &images.ImageWorkers, &images.ImageEcho, &images.ImageNginx, &images.ImageRedis,
        &images.ImageInfluxDb, &images.ImageRabbitMq, &images.ImagePostgreSql}) {
    if (auto pulled = docker::PullImage(Host.context, *image); !pulled) return pulled;
  }
  return {};
}

// There are three outcomes: the operator's pair, an ACME certificate, or the self-signed fallback.
// Errors with the operator's pair or the self-signed one stop the installation, whereas a missing
// or failed ACME certificate only produces a warning.
core::Result<void> Installer::prepareCertificate() const {
  auto& log = logger::Get();
  const config::CertificateKeyPair destination = Conf.GetCertKeyPair();
  const config::CertificateKeyPair& existed = Conf.Web.HttpsSettings.ExistedCertificate;
  // The private key's path alone decides whether the operator's pair is used.
  if (!existed.PrivateKeyFilePath.empty()) {
    if (auto copied = core::Copy(existed.CertFilePath, destination.CertFilePath); !copied) {
      return std::unexpected(core::Errorf("failed to use existed certificate: %w", copied.error()));
    }
    if (auto copied = core::Copy(existed.PrivateKeyFilePath, destination.PrivateKeyFilePath); !copied) {
      return std::unexpected(core::Errorf("failed to use existed certificate: %w", copied.error()));
    }
    return {};
  }
  // The self-signed pair is made first, at the final paths, so that each early return below leaves
  // a pair in place. A successful ACME request writes to the same two paths.
  if (auto made = cert::NewSelfSigned(destination.CertFilePath, destination.PrivateKeyFilePath); !made) {
    return std::unexpected(core::Errorf("failed to create new self-signed certificate: %w", made.error()));
  }
  if (Conf.Admins.empty()) {
    log.Warnf("failed to issue letsencrypt certificate: no admin users in config");
    return {};
  }
  if (Conf.App.Host.empty()) {
    log.Warnf("failed to issue letsencrypt certificate: field 'host' is empty in config");
    return {};
  }
  const std::string& server = Conf.Web.HttpsSettings.LetsEncryptServerURL;
  // An empty server URL in the configuration selects the default directory from the settings. The
  // certificate covers one domain, the configured host.
  const cert::AcmeClient client{.Email = Conf.Admins.front().Email,
                                .ServerURL = server.empty() ? settings::AcmeDirectory() : server,
                                .UseHttp01 = true,
                                .PortForHttp01 = kHttp01Port,
                                .OutCertPath = destination.CertFilePath,
                                .OutPrivPath = destination.PrivateKeyFilePath,
                                .Domains = {Conf.App.Host}};
  if (auto issued = client.IssueCertificate(Host.context); !issued) {
    log.Warnf("failed to create new letsencrypt certificate: %s", issued.error());
  }
  return {};
}

core::Result<void> Installer::registerUpdateService() const {
  // The service is stopped before its program is replaced. On a first installation there is
  // normally nothing to stop, so a failure is only a debug message.
  if (auto stopped = host::Stop(Host.context, update::kServiceName); !stopped) {
    logger::Get().Debugf("failed to stop update service: %s", stopped.error());
  }
  auto executable = update::ExecutablePath();
  if (!executable) return std::unexpected(executable.error());
  const std::string copy = Conf.App.BinDir + "/" + kInstallerCopyName;
  if (auto copied = copyExecutable(*executable, copy); !copied) {
    return std::unexpected(core::Errorf("failed to copy %q to %q: %w", *executable, copy, copied.error()));
  }
  // The unit gets the path of the copy, not of the running program, so the service keeps working
  // if the program that performed the installation is later deleted. It is created before the
  // start below, which needs it.
  if (auto created = update::ServiceCreate(Conf, copy, ServiceHost); !created) return created;
  return host::SystemCtlStartAndEnable(*Host.runner, {std::string(update::kServiceName)});
}

core::Result<void> Installer::postInstall() const {
  auto row = GetOsInstaller(Conf.Os.Id, Conf.Os.VersionId);
  if (!row) return std::unexpected(row.error());
  // A distribution without a post-installation operation counts as success.
  if (!row->PostInstall) return {};
  return (*row->PostInstall)(Host);
}

core::Result<void> Installer::selfUpdate() const {
  auto updated = update::SelfUpdateIfRequired(Host.context, Conf.UpdateService.CheckUrl, Conf.UpdateService.Channel);
  // The error goes to crash reporting here because InstallBy merely logs it and carries on.
  if (!updated) {
    telemetry::CaptureException(updated.error());
    return std::unexpected(updated.error());
  }
  if (!*updated) return {};
  // The new program is a separate process, so it receives the completed configuration through a
  // file.
  auto temporary = config::SaveToTmpFile(Conf);
  if (!temporary) return std::unexpected(temporary.error());
  auto executable = update::ExecutablePath();
  if (!executable) return std::unexpected(core::Errorf("failed to get path to binary: %w", executable.error()));
  logger::Get().Infof("Start new installer after self-update");
  // A background context is used in place of the host's, so cancelling the latter does not
  // interrupt the child's installation.
  const core::RunOutcome run =
      Host.runner->Execute(core::Context::Background(), core::InheritStdin{}, {}, core::InfoLog(),
                           core::Command{*executable, {"-accept-eula", "-install-by", *temporary}});
  if (run.error) return std::unexpected(*run.error);
  // The child has done the installation; returning would make this process do it a second time.
  // Destructors of local objects do not run on this path.
  std::exit(0);
}

}  // namespace mivra::install
