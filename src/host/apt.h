// apt-get and apt-key on Debian and Ubuntu, waiting for the dpkg lock first.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/exec.h"
#include "core/os_release.h"

namespace mivra::host {

// Host paths and limits of the apt adapter.
struct AptHost {
  std::string os_release = std::string(core::kOsReleasePath);  // names the distribution
  std::string debian_lock = "/var/lib/dpkg/lock";              // dpkg lock when ID is "debian"
  std::string ubuntu_lock = "/var/lib/dpkg/lock-frontend";     // dpkg lock when ID is "ubuntu"
  std::chrono::seconds lock_wait{180};                         // longest wait for the dpkg lock
  std::chrono::seconds update_limit{300};                      // time limit of AptUpdate
};

// Runs "apt-get -yq update" under its own time limit.
core::Result<void> AptUpdate(core::CommandRunner& runner, const AptHost& host = {});
// Runs "apt-get -yq install <packages>" under the context.
core::Result<void> AptInstall(core::CommandRunner& runner, const core::Context& context,
                              const std::vector<std::string>& packages, const AptHost& host = {});
// Fetches the signing key at `key_url` with a plain GET and feeds the body, whatever the answer's
// status, to "apt-key add -".
core::Result<void> AptKeyAdd(core::CommandRunner& runner, const core::Context& context, const std::string& key_url);

}  // namespace mivra::host
