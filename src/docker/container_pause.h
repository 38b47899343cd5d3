// Freezing a service's containers (the engine's pause) for the length of one action, such as a file
// copy of a database's directory that must not change underneath it.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "core/error.h"

namespace mivra::docker {

// The limit on one pause or unpause call.
inline constexpr std::chrono::seconds kPauseLimit{60};

// Freezes every process of the container `id`.
core::Result<void> ContainerPause(std::string_view id);
// Thaws the container `id`.
core::Result<void> ContainerUnpause(std::string_view id);

// Runs `action` with the running containers of the service `service` of the stack `stack` frozen,
// and thaws them again whatever its outcome; logs how long they stayed frozen. Without running
// containers the action runs alone. The action's error comes first, a failed thaw after it.
core::Result<void> WithServicePaused(std::string_view stack, std::string_view service,
                                     const std::function<core::Result<void>()>& action);

}  // namespace mivra::docker
