// A started child process with its output pipes; the building block of the runners.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/exec.h"

namespace mivra::core {

// Which stream a chunk of output came from.
enum class Stream { Out, Err };

// A running program whose standard output and error are read through pipes.
class ChildProcess {
 public:
  // Starts `command` with `input` as standard input and the environment plus `extra_env`, unless the
  // context has ended. Errors carry the engine's texts for pipe and start failures, wrapping the bare cause.
  static Result<ChildProcess> Start(const Context& context, const Command& command, const Input& input,
                                    const std::vector<std::string>& extra_env);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  // Reads both pipes until both end, the consumer refuses a chunk (returns false) or the
  // context ends; whatever stopped early, the child is killed. Returns whether both ended.
  bool Drain(const Context& context, const std::function<bool(Stream, std::string_view)>& consume);
  // Kills the child with SIGKILL if it is still running.
  void Kill();
  // Waits for the child, killing it when the context ends first, and describes its end: nothing for
  // exit 0, else "exit status N" or "signal: ...".
  std::optional<Error> Wait(const Context& context);
  // The exit status after Wait: the code, or -1 when signalled.
  [[nodiscard]] int ExitStatus() const { return exit_status_; }

 private:
  ChildProcess(pid_t pid, int out_fd, int err_fd, int in_fd, std::string input);
  void closeFds();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;             // write end of the child's stdin when text is fed
  std::string pending_input_;  // text not yet written to the child
  bool reaped_ = false;
  int exit_status_ = -1;
};

}  // namespace mivra::core
