// Mounts for tests, made in a private mount namespace so that they never reach the machine's own.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <string>
#include <utility>

namespace mivra::testing {

// Moves the test process into a mount namespace of its own (once), with no propagation to the
// machine's; false when the process may not (not root, or no CAP_SYS_ADMIN).
inline bool EnterPrivateMountNamespace() {
  static const bool entered =
      ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return entered;
}

// Mounts an empty tmpfs of `size_bytes` on the existing directory `path` inside the private namespace.
inline bool MountTmpfs(const std::string& path, unsigned long size_bytes) {
  const std::string options = "size=" + std::to_string(size_bytes);
  return EnterPrivateMountNamespace() && ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// A mount that is detached when the test ends, whatever its outcome.
class ScopedTmpfs {
 public:
  // Mounts a tmpfs of `size_bytes` on `path`; Mounted() says whether it worked.
  ScopedTmpfs(std::string path, unsigned long size_bytes)
      : path_(std::move(path)), mounted_(MountTmpfs(path_, size_bytes)) {}
  ~ScopedTmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

  // Whether the tmpfs is mounted.
  [[nodiscard]] bool Mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_;
};

}  // namespace mivra::testing
