/*
 * Holds the mutex as a function-local static, which C++ constructs once even when first calls
 * race.
 */
#include "update/update_lock.h"

namespace mivra::update {

std::mutex& UpdateLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace mivra::update
