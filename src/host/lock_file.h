// POSIX record locks on open files, and a wait until another process releases one.
#pragma once

#include <chrono>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace mivra::host {

// Takes an exclusive write lock over the whole open file without waiting; EAGAIN means another process holds it.
core::Result<void> LockFile(int fd);
// Releases the lock that LockFile took on the same open file.
core::Result<void> UnlockFile(int fd);
// Waits, polling once a second, until no other process locks `path`; never keeps the lock.
// False only when the context ended or `timeout` passed first; any other trouble lets the caller proceed.
bool WaitUnlockFile(const core::Context& context, std::chrono::seconds timeout, const std::string& path);

}  // namespace mivra::host
