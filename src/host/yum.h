// yum and dnf on CentOS and AlmaLinux.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/exec.h"

namespace mivra::host {

// Runs "yum --assumeyes install <packages>".
core::Result<void> YumInstall(core::CommandRunner& runner, const core::Context& context,
                              const std::vector<std::string>& packages);
// Runs "yum --assumeyes remove <packages>".
core::Result<void> YumRemove(core::CommandRunner& runner, const core::Context& context,
                             const std::vector<std::string>& packages);
// Runs "dnf --assumeyes install <packages>".
core::Result<void> DnfInstall(core::CommandRunner& runner, const core::Context& context,
                              const std::vector<std::string>& packages);
// Runs "dnf --assumeyes config-manager --add-repo <url>".
core::Result<void> DnfAddRepo(core::CommandRunner& runner, const core::Context& context, const std::string& url);

}  // namespace mivra::host
