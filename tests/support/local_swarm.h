// The swarm of the bench engine, for tests that deploy stacks or manage the swarm itself: one such
// test at a time (a file lock shared by all test processes), and the engine left as it was found.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "support/docker_bench.h"

namespace mivra::testing {

// Holds the swarm lock for the life of the object and remembers the swarm state at its start.
class SwarmSession {
 public:
  SwarmSession() {
    fd_ = ::open("/tmp/mivra-test-swarm.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) ADD_FAILURE() << "failed to take the swarm lock";
    was_active_ = Active();
    had_gateway_bridge_ = !BenchDocker({"network", "inspect", "docker_gwbridge"}).error;
  }
  // Leaves a swarm the session made, with the gateway bridge that came with it.
  ~SwarmSession() {
    if (!was_active_ && Active()) BenchDocker({"swarm", "leave", "--force"});
    if (!had_gateway_bridge_ && !Active()) BenchDocker({"network", "rm", "docker_gwbridge"});
    if (fd_ >= 0) ::close(fd_);
  }
  SwarmSession(const SwarmSession&) = delete;
  SwarmSession& operator=(const SwarmSession&) = delete;

  // Whether the engine took part in a swarm when the session began.
  [[nodiscard]] bool WasActive() const { return was_active_; }
  // Whether the engine takes part in a swarm now.
  static bool Active() {
    const core::CapturedRun state = BenchDocker({"info", "--format", "{{.Swarm.LocalNodeState}}"});
    return !state.error && !state.std_out.starts_with("inactive");
  }
  // Makes the engine a one-node swarm on 127.0.0.1 unless it is in one; false (reported) on failure.
  static bool Ensure() {
    if (Active()) return true;
    const core::CapturedRun init =
        BenchDocker({"swarm", "init", "--advertise-addr", "127.0.0.1", "--listen-addr", "127.0.0.1:2377"});
    if (!init.error) return true;
    ADD_FAILURE() << "docker swarm init: " << init.error->Message() << ": " << init.std_err;
    return false;
  }

 private:
  int fd_ = -1;
  bool was_active_ = false;
  bool had_gateway_bridge_ = false;
};

}  // namespace mivra::testing
