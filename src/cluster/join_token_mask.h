// Keeps the swarm join token out of log lines and error texts.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace mivra::cluster {

// `text` with every swarm join token replaced by a mask: the value after "--token" and every run of
// token characters that begins with "SWMTKN-".
std::string MaskJoinToken(std::string_view text);
// `error` with its message and those of its causes masked, keeping its facts.
core::Error MaskJoinToken(const core::Error& error);

}  // namespace mivra::cluster
