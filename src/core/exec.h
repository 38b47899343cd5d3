// The one place that starts host programs: the engine and its entry points.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/go_format.h"
#include "core/stream_lines.h"

namespace mivra::core {

// A program name (looked up on PATH) and its arguments, passed without a shell.
struct Command {
  std::string name;               // program name or path
  std::vector<std::string> args;  // arguments after the name

  // The text used in logs and messages: the name, one blank, the arguments joined by blanks.
  [[nodiscard]] std::string Text() const;
};

// The child reads the terminal's standard input.
struct InheritStdin {};
// What the child reads: nothing (/dev/null), this text, or the terminal.
using Input = std::variant<std::monostate, std::string, InheritStdin>;

// Receives each message of the engine verbatim: start and end lines and every output line.
using LogFunction = std::function<void(std::string_view message)>;

// What a run of the engine gives back; the output is kept on failure too.
struct RunOutcome {
  std::string output;          // stdout lines, then stderr lines, joined by "\n"
  int status = -1;             // exit code; -1 when signalled, never started, not read to the end or out of time
  std::optional<Error> error;  // why the run failed
};

// Both streams of a program captured whole.
struct CapturedRun {
  std::string std_out;           // standard output as printed
  std::string std_err;           // standard error as printed
  std::optional<Error> error;    // start failure, non-zero exit or signal
  bool deadline_passed = false;  // the run's deadline had passed when it ended
};

// Starts host programs. The entry points are shared; runners differ in the two primitives
// (the local machine, a cluster node over SSH, a recording fake in tests).
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // The engine: runs `command` with `input` and the extra environment entries, logging through `log`.
  virtual RunOutcome Execute(const Context& context, const Input& input, const std::vector<std::string>& extra_env,
                             const LogFunction& log, const Command& command) = 0;
  // Runs `command` until it ends or the context does, capturing both streams whole, logging nothing.
  virtual CapturedRun Capture(const Context& context, const Command& command) = 0;

  // Runs with its own 600-second limit and returns standard output as printed.
  Result<std::string> Exec(const Command& command);
  // Exec, then decodes the output as JSON into `target`.
  template <class T>
  Result<void> ExecJson(T& target, const Command& command);
  // Runs under the context, logging every output line at info level.
  RunOutcome ExecCode(const Context& context, const Command& command);
  // Runs under the context without any log line.
  RunOutcome ExecNoLog(const Context& context, const Command& command);
  // Runs under the context with extra environment entries, logging every output line.
  Result<void> ExecContext(const Context& context, const std::vector<std::string>& extra_env, const Command& command);
  // Runs up to `tries` times back to back until one run succeeds; all tries share the context.
  Result<void> ExecRetry(const Context& context, int tries, const Command& command);

 private:
  Result<void> decodeJson(const std::string& output, const std::type_info& target_type,
                          const std::function<void(const nlohmann::json&)>& assign);
};

// Runs programs on this machine.
class LocalRunner final : public CommandRunner {
 public:
  RunOutcome Execute(const Context& context, const Input& input, const std::vector<std::string>& extra_env,
                     const LogFunction& log, const Command& command) override;
  CapturedRun Capture(const Context& context, const Command& command) override;
};

// The process-wide runner for this machine.
LocalRunner& Local();

// A log function that writes at info level to the program logger.
LogFunction InfoLog();
// A log function that drops everything.
LogFunction NoLog();
// A line handler for LineSplitter that logs each line through `log` and keeps it in `lines`.
std::function<void(std::string)> LogAndKeepLines(const LogFunction& log, std::vector<std::string>& lines);

// The time limit of Exec.
inline constexpr std::chrono::seconds kExecTimeLimit{600};

template <class T>
Result<void> CommandRunner::ExecJson(T& target, const Command& command) {
  auto output = Exec(command);
  if (!output) return std::unexpected(output.error());
  return decodeJson(*output, typeid(T), [&target](const nlohmann::json& json) { json.get_to(target); });
}

}  // namespace mivra::core
