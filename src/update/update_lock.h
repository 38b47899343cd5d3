// The process-wide update lock: the stack updates of the update loop and of the update tasks never overlap.
#pragma once

#include <mutex>

namespace mivra::update {

// The one update lock of the process; hold it for a whole stack update.
std::mutex& UpdateLock();

}  // namespace mivra::update
