// Waiting for cloud-init to finish its first-boot work before the installation changes the host.
#pragma once

#include <chrono>

#include "core/context.h"
#include "core/error.h"
#include "core/exec.h"

namespace mivra::install {

// Asks `cloud-init status` every `interval` until it reports "done" or "not found"; an error of the run
// (no cloud-init at all, too) ends the wait with it, and `limit` passing first times it out.
core::Result<void> WaitForCloudInit(core::CommandRunner& runner, const core::Context& context,
                                    std::chrono::milliseconds interval, std::chrono::milliseconds limit);

}  // namespace mivra::install
