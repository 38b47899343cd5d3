// The installation driver: one record per run of an installation or a purge.
#pragma once

#include <string>

#include "config/config.h"
#include "core/error.h"

namespace mivra::install {

// The driver of an installation on this host and of its removal.
struct Installer {
  config::Config Conf;           // the installation configuration
  bool UpdateInstaller = false;  // try a newer program from the update channel before installing
  std::string OutputFormat;      // "json" selects the JSON final report, anything else the text one
  std::string PostConfigPath;    // provisioning file to apply after the installation; empty for none

  // Removes the installation found by the default configuration file: the update service, the stack,
  // its volumes and storage (never the log directory), the program's directories, the swarm membership
  // and the login banner. Without that file it only logs and succeeds.
  core::Result<void> Purge();

 private:
  // Removes the stack's host volumes, then its storage directories except the log directory.
  core::Result<void> removeStackStorage();
  // Removes the main, binary and configuration directories.
  core::Result<void> removeApplicationDirectories();
};

}  // namespace mivra::install
