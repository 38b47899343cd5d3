// The operator's update of an installation to a named version: the stack first, then the service's program.
#pragma once

#include <string>

#include "core/error.h"
#include "update/stack_update.h"

namespace mivra::update {

// Moves the installation to `version` from the configured update channel, whatever the channel's
// condition says: with the update service stopped (and started and enabled again on every path once
// stopping was tried), updates the stack to `version` through `stack` (download, dry run, redeploy),
// then replaces the service's executable with the channel's program of `version`. From the moment the
// channel names that program, `version` is the program's version for the rest of the process.
core::Result<void> Update(const std::string& version, const StackUpdate& stack = {});

}  // namespace mivra::update
