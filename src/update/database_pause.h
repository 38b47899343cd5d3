// Copies of the live database's files that PostgreSQL can recover from: the database container is
// frozen for the length of one copy.
#pragma once

#include <functional>

#include "config/config.h"
#include "core/error.h"

namespace mivra::update {

// Runs `copy` while the running database containers of the configured stack are paused, thawing them
// on every path and logging how long they were paused; without a running one, `copy` runs alone. The
// copy is then crash-consistent. A failed thaw is returned when `copy` succeeded and logged otherwise.
core::Result<void> WithDatabasePaused(const config::Config& conf, const std::function<core::Result<void>()>& copy);

}  // namespace mivra::update
