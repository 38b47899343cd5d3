// The installation driver: one record per run of an installation or a purge.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "config/config.h"
#include "core/error.h"
#include "install/os_installers.h"
#include "provision/post_config.h"
#include "update/service_unit.h"

namespace mivra::install {

// The installation's own waits; tests shorten them.
struct InstallWaits {
  std::chrono::milliseconds cloud_init_limit{std::chrono::seconds(180)};     // until cloud-init reports done
  std::chrono::milliseconds cloud_init_interval{std::chrono::seconds(5)};    // between two cloud-init status runs
  std::chrono::milliseconds api_start{std::chrono::seconds(600)};            // until the API answers its probe
  std::chrono::milliseconds broker_limit{std::chrono::seconds(15)};          // until the broker port accepts
  std::chrono::milliseconds broker_interval{std::chrono::seconds(1)};        // between two broker connections
  std::chrono::milliseconds broker_attempt{std::chrono::milliseconds(500)};  // one broker connection
  std::chrono::milliseconds console_interval{std::chrono::seconds(5)};       // between two console command tries
};

// The driver of an installation on this host and of its removal.
struct Installer {
  config::Config Conf;                         // the installation configuration
  std::map<std::string, config::User> Admins;  // the administrators created in this run, by e-mail
  bool UpdateInstaller = false;                // try a newer program from the update channel before installing
  std::string OutputFormat;                    // "json" selects the JSON final report, anything else the text one
  std::string PostConfigPath;                  // provisioning file to apply after the installation; empty for none
  provision::PostConfig PostConfig;            // the provisioning file as read
  InstallWaits Waits;                          // the waits of the steps
  InstallHost Host;                            // the host programs and paths the dependency steps use
  update::ServiceHost ServiceHost;             // where the update service's unit and log rotation go

  // Installs with one administrator and `hostname` as the control plane's host, on a new configuration.
  core::Result<void> InstallByEmailAndHostname(const std::string& email, const std::string& hostname);
  // Installs the control plane described by `configuration`, then reports the outcome.
  core::Result<void> InstallBy(const config::Config& configuration);

  // Removes the installation found by the default configuration file: the update service, the stack,
  // its volumes and storage (never the log directory), the program's directories, the swarm membership
  // and the login banner. Without that file it only logs and succeeds.
  core::Result<void> Purge();

  // The finishing phase: waits for the API, creates the administrators, checks the broker, applies the
  // provisioning file, installs the login banner and prints the final report; problems become issues.
  void installationFinished();

 private:
  // Whether the configuration file of an installation exists.
  bool isAlreadyInstalled() const;
  // Creates the main, binary and configuration directories.
  core::Result<void> CreateApplicationDirectories() const;
  // Waits until cloud-init reports that it has finished, or there is no cloud-init.
  core::Result<void> waitForCloudInit(std::chrono::milliseconds limit) const;
  // Installs Docker and the firewall for this distribution.
  core::Result<void> installDependencies() const;
  // Deploys and removes a one-service stack, trusting the swarm bridge in the firewall meanwhile.
  core::Result<void> probeStack() const;
  // Renders the stack file from the configuration.
  core::Result<void> generateStackFile() const;
  // Pulls the eight images one after another; stops at the first failure.
  core::Result<void> pullDockerImages() const;
  // Puts the operator's certificate pair, or a self-signed one replaced by an ACME one when possible, in place.
  core::Result<void> prepareCertificate() const;
  // Copies this program to the binary directory and registers and starts the update service.
  core::Result<void> registerUpdateService() const;
  // Runs the distribution's post-installation operation, when it has one.
  core::Result<void> postInstall() const;
  // Replaces this program by a newer one from the update channel and lets the new one install.
  core::Result<void> selfUpdate() const;

  // Registers the installation's identifier with the application.
  core::Result<void> setUUID() const;
  // Creates every configured administrator and its login link, filling Admins.
  core::Result<void> createAdmins();
  // Creates one administrator; its new password.
  core::Result<std::string> createAdmin(const std::string& email) const;
  // The one-time login link of an administrator.
  core::Result<std::string> getAuthLink(const std::string& email) const;
  // Whether the broker's published port accepts connections at the control plane's address.
  core::Result<void> checkConnectToRabbitMQ() const;
  // Asks the application to look for updates.
  core::Result<void> checkForUpdates() const;

  // Removes the stack's host volumes, then its storage directories except the log directory.
  core::Result<void> removeStackStorage();
  // Removes the main, binary and configuration directories.
  core::Result<void> removeApplicationDirectories();
};

}  // namespace mivra::install
