/*
 * Takes and releases whole-file fcntl locks, and uses the pair as a probe to wait for another
 * process to let go. Such locks belong to the process, and closing any descriptor of the file
 * drops them, so WaitUnlockFile must not be used on a file this process itself keeps locked.
 */
#include "host/lock_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/logger.h"

namespace mivra::host {
namespace {

using namespace std::chrono_literals;

// Sets a lock of `type` (F_WRLCK or F_UNLCK) over the whole file without waiting.
core::Result<void> setLock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  // Length 0 reaches to the end of the file, however far it grows later.
  lock.l_len = 0;
  if (::fcntl(fd, F_SETLK, &lock) != 0) return std::unexpected(core::SystemError("fcntl", errno));
  return {};
}

}  // namespace

core::Result<void> LockFile(int fd) { return setLock(fd, F_WRLCK); }

core::Result<void> UnlockFile(int fd) { return setLock(fd, F_UNLCK); }

bool WaitUnlockFile(const core::Context& context, std::chrono::seconds timeout, const std::string& path) {
  auto& log = logger::Get();
  log.Infof("wait to unlock %q for %d seconds", path, timeout.count());
  if (auto failure = context.Err()) {
    log.Infof("provided context has error: %s", *failure);
    return true;
  }
  // This test must precede the open, whose O_CREAT would otherwise create the missing file.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    log.Infof("lock file doesn't exists: %q", path);
    return true;
  }
  // A write lock needs a descriptor open for writing.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    log.Infof("failed to lock on %q: %s", path, core::SystemError("open " + path, errno));
    return true;
  }

  const core::PollOutcome outcome = core::Poll(context, 1s, timeout, [&] {
    auto locked = LockFile(fd);
    // Only EAGAIN keeps the poll going; another lock error returns true below and so counts as
    // unlocked.
    if (!locked && locked.error().Errno() == EAGAIN) {
      log.Infof("failed to acquire lock %q: %s", path, locked.error());
      return false;
    }
    if (!locked) {
      log.Infof("failed to lock %q: %s", path, locked.error());
      return true;
    }
    // The lock was taken only to learn that it is free, so it is given back at once.
    if (auto unlocked = UnlockFile(fd); !unlocked) log.Infof("failed to unlock %q: %s", path, unlocked.error());
    return true;
  });
  ::close(fd);
  if (outcome == core::PollOutcome::ContextDone) log.Infof("canceled waiting to lock %q", path);
  if (outcome == core::PollOutcome::LimitReached)
    log.Debugf("time out to lock %q after %d seconds", path, timeout.count());
  return outcome == core::PollOutcome::Satisfied;
}

}  // namespace mivra::host
