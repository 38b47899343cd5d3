// A child process that holds a POSIX write lock (as dpkg takes it) on a file until released.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

namespace mivra::testing {

// Forks a child that locks the whole of `path` with fcntl and keeps the lock until Release()
// or the end of the object. Record locks belong to a process, so the holder must be another one.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    std::array<int, 2> locked{};
    std::array<int, 2> release{};
    if (::pipe2(locked.data(), O_CLOEXEC) != 0 || ::pipe2(release.data(), O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(locked[0]);
      ::close(release[1]);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0) ::_exit(1);
      char byte = 'x';
      if (::write(locked[1], &byte, 1) != 1) ::_exit(1);
      while (::read(release[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(locked[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    char byte = 0;
    held_ = ::read(locked[0], &byte, 1) == 1;
    ::close(locked[0]);
  }
  ~LockHolder() { Release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Whether the child took the lock.
  [[nodiscard]] bool Held() const { return held_; }
  // Lets the child exit, which drops its lock, and waits for it.
  void Release() {
    if (release_fd_ < 0) return;
    ::close(release_fd_);
    release_fd_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool held_ = false;
};

}  // namespace mivra::testing
